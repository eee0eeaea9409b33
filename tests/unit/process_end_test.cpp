// Ending the programs that run when the process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ran = std::expected<platform::process::Output, std::string>;

namespace {

// Runs the program on a thread of its own; the result once it returns.
std::future<Ran> run_aside(std::string program, std::vector<std::string> args) {
  auto done = std::make_shared<std::promise<Ran>>();
  auto result = done->get_future();
  std::thread([done, program = std::move(program), args = std::move(args)] {
    done->set_value(platform::process::run(program, args));
  }).detach();
  return result;
}

}  // namespace

// A program and what it started go together (they share its process group), so nothing holds
// its output open; afterwards only the thread that ended them starts programs.
TEST(ProcessEnd, EndsTheProgramsAndWhatTheyStarted) {
  zt::TempDir tmp;
  const fs::path started = tmp.path() / "started";
  auto shell = run_aside("/bin/sh", {"-c", "sleep 600 & touch '" + started.string() + "'; wait"});
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));

  platform::process::end_children(500ms);
  ASSERT_EQ(shell.wait_for(60s), std::future_status::ready) << "a program of the group still holds its output";
  const Ran ended = shell.get();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->code, -1);

  EXPECT_TRUE(platform::process::run("/bin/true", {}));
  auto other = run_aside("/bin/true", {});
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(other.get());
}
