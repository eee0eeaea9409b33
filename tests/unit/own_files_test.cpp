// The launcher's own files: whatever stands at one of their names is never followed, never
// waited for and never read past its bound; a file made there is new, and a lock is taken on a
// regular file of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// What may stand at an own file's name.
enum class Planted { file, link, dangling_link, hard_link, fifo, folder, sparse };

// Each World owns a fresh temporary directory that holds the own folder and a separate "elsewhere"
// folder with one user file. A test plants something at the own name, acts on it, then checks that
// nothing outside changed.
struct World {
  zt::TempDir tmp;
  // The constructor creates the name's parent folder but nothing at the name itself, so plant
  // alone decides what stands there.
  fs::path name() const { return tmp.path() / "own" / "state.json"; }
  fs::path outside() const { return tmp.path() / "elsewhere" / "user.txt"; }
  // missing() is never created. The dangling link points at it, and a later check that it is still
  // absent shows that no write followed the link.
  fs::path missing() const { return tmp.path() / "elsewhere" / "created.txt"; }

  World() {
    fs::create_directories(name().parent_path());
    zt::write_file(outside(), "the user's own text");
  }

  void plant(Planted what) const {
    switch (what) {
      case Planted::file: zt::write_file(name(), "{}"); break;
      case Planted::link: fs::create_symlink(outside(), name()); break;
      case Planted::dangling_link: fs::create_symlink(missing(), name()); break;
      // A hard link shares the user file's inode, so any write through the name would change the
      // user's text.
      case Planted::hard_link: fs::create_hard_link(outside(), name()); break;
      // An ASSERT failing inside this void member returns only from plant; the calling test
      // records the failure and goes on.
      case Planted::fifo: ASSERT_EQ(::mkfifo(name().c_str(), 0600), 0); break;
      case Planted::folder:
        fs::create_directories(name());
        zt::write_file(name() / "inside", "x");
        break;
      case Planted::sparse: {
        const int fd = ::open(name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // off_t{2} << 30 is 2,147,483,648 bytes. ftruncate extends the new, empty file to that
        // size without writing blocks, so it is cheap on disk yet far past a 65,536-byte bound.
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // 2 GiB, no block written
        ::close(fd);
        break;
      }
    }
  }

  // Nothing outside the own folder changed.
  void expect_outside_untouched() const {
    EXPECT_EQ(zt::read_file(outside()), "the user's own text");
    // symlink_status is used instead of following links, so even a link left at missing() counts
    // as a change.
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing())));
  }
};

struct Named {
  Planted what;
  const char* label;
};

// Every Planted kind except a plain file, each with a label for failure messages.
constexpr Named kHostile[] = {{Planted::link, "link"},       {Planted::dangling_link, "dangling link"},
                              {Planted::hard_link, "hard link"}, {Planted::fifo, "FIFO"},
                              {Planted::folder, "folder"},   {Planted::sparse, "2 GiB sparse file"}};

TEST(OwnFiles, AReadTakesOnlyARegularFileAtTheNameWithinItsBound) {
  struct Case {
    Planted what;
    std::optional<std::string> error;  // none: read
  } cases[] = {
      {Planted::file, std::nullopt},
      {Planted::hard_link, std::nullopt},  // a regular file: read, within the bound
      {Planted::link, "Too many levels of symbolic links"},
      {Planted::dangling_link, "Too many levels of symbolic links"},
      {Planted::fifo, "not a regular file"},
      {Planted::folder, "Is a directory"},
      {Planted::sparse, "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh World for each case keeps one plant from meeting the next.
    World w;
    w.plant(c.what);
    // read_own's error texts are compared exactly, so changing a message fails this test.
    const auto read = platform::fs::read_own(w.name(), 65536);
    const auto opened = platform::fs::open_own(w.name());
    if (!c.error) {
      EXPECT_TRUE(read) << static_cast<int>(c.what);
      EXPECT_TRUE(opened) << static_cast<int>(c.what);
    } else {
      // A successful read is turned into the string "read", so it fails the comparison and shows
      // up in the message.
      EXPECT_EQ(read ? std::string("read") : read.error(), *c.error) << static_cast<int>(c.what);
      // Only the bound refuses a regular file; it opens.
      EXPECT_EQ(opened.has_value(), c.what == Planted::sparse) << static_cast<int>(c.what);
    }
    w.expect_outside_untouched();
  }
  World w;
  zt::write_file(w.name(), std::string(100, 'a'));
  // The bound is inclusive: a 100-byte file reads with bound 100, and bound 99 refuses it with a
  // message that names 99.
  EXPECT_EQ(platform::fs::read_own(w.name(), 100).value(), std::string(100, 'a'));
  EXPECT_EQ(platform::fs::read_own(w.name(), 99).error(), "larger than 99 bytes");
  // open_own gives the opened file's size along with it.
  EXPECT_EQ(platform::fs::open_own(w.name())->size, 100u);
}

TEST(OwnFiles, ANewFileReplacesWhateverStandsAtTheName) {
  for (const auto& [what, label] : kHostile) {
    World w;
    w.plant(what);
    // create_own must put a new regular file at the name, whatever stands there, even a folder
    // with a file inside.
    auto made = platform::fs::create_own(w.name(), 0644);
    ASSERT_TRUE(made) << label << ": " << made.error();
    // made->get() is the new file's descriptor; writing through it must reach the name's new file
    // and nothing else.
    ASSERT_EQ(::write(made->get(), "new", 3), 3) << label;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.name()))) << label;
    EXPECT_EQ(zt::read_file(w.name()), "new") << label;
    w.expect_outside_untouched();
  }
}

TEST(OwnFiles, RemovingTakesTheNameAloneNeverWhatItNames) {
  for (const auto& [what, label] : kHostile) {
    World w;
    w.plant(what);
    // remove_own takes away only the entry at the name: a link but not its target, and a folder
    // together with its contents.
    EXPECT_TRUE(platform::fs::remove_own(w.name())) << label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.name()))) << label;
    w.expect_outside_untouched();
  }
  World w;
  // A name with nothing at it also counts as removed.
  EXPECT_TRUE(platform::fs::remove_own(w.name()));  // nothing there
}

TEST(OwnFiles, ALockIsTakenOnARegularFileOfItsOwn) {
  for (const auto& [what, label] : kHostile) {
    World w;
    w.plant(what);
    // Even over a link, FIFO or folder, acquiring must leave a regular file at the name and lock
    // that file.
    auto lock = platform::fs::FileLock::acquire(w.name());
    ASSERT_TRUE(lock) << label << ": " << lock.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.name()))) << label;
    // The name's file is the one locked.
    const int other = ::open(w.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(other, 0) << label;
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << label;
    ::close(other);
    w.expect_outside_untouched();
  }
  // A lock file that is there, held or not, stays the same file.
  World w;
  w.plant(Planted::file);
  struct stat before {}, after {};
  // Equal inode numbers before and after show that acquire reuses an existing regular lock file
  // rather than replacing it. The content check shows it is not truncated either.
  ASSERT_EQ(::lstat(w.name().c_str(), &before), 0);
  { auto lock = platform::fs::FileLock::acquire(w.name()); ASSERT_TRUE(lock); }
  ASSERT_EQ(::lstat(w.name().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(zt::read_file(w.name()), "{}");
}

}  // namespace
