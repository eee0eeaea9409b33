// No temporary file outlives its writer: a record is unnamed until it is complete, a replaced
// file is named only for its rename, and temporaries whose writer is gone are swept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "platform/fs.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_temporary(const std::string& name) { return name.starts_with(".") && name.ends_with(".tmp"); }

// Writers killed at random moments, many times over: a record never leaves a temporary, and a
// replaced file's temporary (left only by a kill between naming it and the rename) is gone once
// the next write of that file has run.
TEST(TempFiles, AWriterKilledAnywhereLeavesNoTemporaryBehind) {
  zt::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string content(256 * 1024, 'r');  // long enough for a kill to land in the write
  std::mt19937 rng(7);
  for (int round = 0; round < 150; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned n = 0;; ++n) {
        auto rec = platform::fs::OwnedRecord::create(dir / ("mount-x." + std::to_string(n) + ".json"), content);
        if (rec) rec->remove();
        (void)platform::fs::replace_file(dir / "state.json", content);
      }
    }
    ::usleep(std::uniform_int_distribution<unsigned>(200, 4000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (const auto& name : names_in(dir)) EXPECT_FALSE(name.starts_with(".mount-")) << name;
  }
  ASSERT_TRUE(platform::fs::replace_file(dir / "state.json", "last"));
  for (const auto& name : names_in(dir)) EXPECT_FALSE(is_temporary(name)) << name;
  EXPECT_EQ(zt::read_file(dir / "state.json"), "last");
}

// The sweep removes a temporary only once its writer is gone: one still locked stays.
TEST(TempFiles, OnlyTemporariesOfWritersThatAreGoneAreSwept) {
  zt::TempDir tmp;
  const fs::path dir = tmp.path();
  zt::write_file(dir / ".state.json.99999.0.tmp", "left by a writer that died");
  zt::write_file(dir / ".state.json.99999.1.tmp", "being written");
  zt::write_file(dir / ".other.json.99999.0.tmp", "another file's");
  // Named like a temporary, but not of the shape a writer gives one: the user's.
  zt::write_file(dir / ".other.json.notes.tmp", "the user's");
  zt::write_file(dir / ".other.json.1.tmp", "the user's");
  const int held = ::open((dir / ".state.json.99999.1.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(platform::fs::replace_file(dir / "state.json", "{}", 0600));
  ::close(held);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".other.json.1.tmp", ".other.json.99999.0.tmp",
                                                     ".other.json.notes.tmp", ".state.json.99999.1.tmp", "state.json"}));
  EXPECT_EQ(fs::status(dir / "state.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  platform::fs::sweep_abandoned(dir, "other.json.");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".other.json.1.tmp", ".other.json.notes.tmp",
                                                     ".state.json.99999.1.tmp", "state.json"}));
}

}  // namespace
