// The streaming download: every piece written and reported as it arrives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "install/download.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The server sends a first piece, then holds the rest back until the client has reported it:
// a client that gathers data into larger blocks never reports, and the server waits in vain.
TEST(Download, ReportsEachPieceAsItArrives) {
  constexpr std::size_t kFirst = 64 * 1024;
  constexpr std::size_t kSize = 1536 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  bool held_until_reported = false;
  zt::LoopbackServer server(-1);
  server.raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(std::string(kFirst, 'a').data(), kFirst);
                               if (offset == kFirst) {
                                 std::unique_lock lock(mu);
                                 held_until_reported = cv.wait_for(lock, std::chrono::seconds(10), [&] { return reported; });
                               }
                               const std::string rest(kSize - offset, 'b');
                               return sink.write(rest.data(), rest.size());
                             });
  });
  const auto serving = server.start();

  zt::TempDir tmp;
  const fs::path part = tmp.path() / "App.part";
  std::vector<std::uint64_t> done_list;
  // A body of exactly the stated size is not too large.
  auto r = install::download(server.origin() + "/slow", part, tmp.path() / "App.dmg", kSize,
                             [&](std::uint64_t done, std::uint64_t total) {
                               EXPECT_EQ(total, kSize);
                               // What was reported is on disk already.
                               EXPECT_EQ(fs::file_size(part), done);
                               EXPECT_LE(done - (done_list.empty() ? 0 : done_list.back()), install::kTransferBuffer);
                               done_list.push_back(done);
                               if (done >= kFirst) {
                                 std::lock_guard lock(mu);
                                 reported = true;
                                 cv.notify_all();
                               }
                             });
  ASSERT_TRUE(r) << r.error();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held_until_reported);
  }
  ASSERT_FALSE(done_list.empty());
  EXPECT_LE(done_list.front(), kFirst);
  EXPECT_EQ(done_list.back(), kSize);
  EXPECT_EQ(fs::file_size(tmp.path() / "App.dmg"), kSize);
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
