/*
 * Tests the HTTP client in platform::http and the text cleaner in base::remote_text against an
 * in-process loopback server. The single-request tests check three things: request hands back any
 * status as a result, it sends headers and body, and it follows no redirect under Redirects::none.
 * They also check that it cuts a body at max_body while the body streams in. The batch tests hold
 * get_texts, which runs many addresses over a bounded set of connections, up against get_text run
 * one address at a time. They also check that transfers waiting for a connection keep their whole
 * timeout, and that one never sent says so.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/remote_text.hpp"
#include "platform/http.hpp"
#include "support/support.hpp"

namespace {

using platform::http::Redirects;

TEST(HttpRequest, ReturnsEveryStatusAndFollowsNoRedirect) {
  zt::LoopbackServer srv(-1);
  srv.raw().Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content("short and stout", "text/plain");
  });
  srv.raw().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/teapot");
  });
  srv.raw().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.body, "text/plain");
  });
  // The handle returned by start is kept in scope for the rest of the test, while the requests
  // below run.
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.total_timeout = std::chrono::seconds(5);

  // The request is given as method, address, headers, optional body and redirect policy. A 418
  // comes back as a value with its body, not as an error, so the caller sees every status the
  // server sends.
  auto r = platform::http::request({"GET", srv.origin() + "/teapot", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");

  // Under Redirects::none the 302 itself is the result; the client does not go on to the Location
  // target.
  r = platform::http::request({"GET", srv.origin() + "/moved", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  // The echo handler joins the Authorization header and the body with "|", so one comparison
  // proves both were sent.
  r = platform::http::request(
      {"POST", srv.origin() + "/echo", {{"Authorization", "Bearer t"}}, std::string("a=1"), Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Bearer t|a=1");
}

TEST(HttpRequest, CutsTheBodyAtTheCapWhileItArrives) {
  zt::LoopbackServer srv(-1);
  srv.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // 3 << 20 is 3,145,728 bytes, far above the 1024-byte cap, so the test only passes if reading
    // stops at the cap.
    res.set_content(std::string(3 << 20, 'x'), "text/plain");
  });
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.max_body = 1024;
  auto r = platform::http::request({"GET", srv.origin() + "/big", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A cut body is marked truncated and is exactly max_body bytes long, still with the server's
  // status.
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), 1024u);

  // Port 1 on loopback refuses the connection, so the error comes before any status line and
  // after_status stays false.
  r = platform::http::request({"GET", "http://127.0.0.1:1/", {}, std::nullopt, Redirects::none}, o);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().after_status);
}

TEST(RemoteText, CleanCollapsesCutsAndCountsScalars) {
  // Each case is the input, the most scalars kept, and the wanted output. Runs of white space and
  // control characters become one space, and the ends are trimmed. Past the limit, the last kept
  // scalar becomes an ellipsis: 41 'a' with a limit of 40 gives 39 'a' plus the ellipsis, while
  // exactly 40 stay whole. A byte that is not UTF-8 becomes U+FFFD. Bidirectional controls are
  // dropped before counting, so three of them followed by "abc" under a limit of 3 still give
  // "abc".
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"  a\tb\n\x01 c  ", 40, "a b c"},
      {"\xC2\x85x\xE2\x80\xA8y", 40, "x y"},  // NEL and LINE SEPARATOR are white space
      {std::string(41, 'a'), 40, std::string(39, 'a') + "\u2026"},
      {std::string(40, 'a'), 40, std::string(40, 'a')},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
      {"bad\xFFtext", 40, "bad\uFFFDtext"},
      // Bidirectional controls leave nothing, and count for nothing toward the cut.
      {"evil\u202Egnp.exe \u2067x\u2069 \u200Fy\u061C\u200E\u202A\u202B\u202C\u202D\u2066\u2068", 40, "evilgnp.exe x y"},
      {"\u202E\u202E\u202Eabc", 3, "abc"},
      {"a \u200F b", 40, "a b"},
      // Neighbours that are no controls stay.
      {"\u2065\u200D", 40, "\u2065\u200D"},
      {"", 40, ""},
  };
  // The input is streamed with a failure, so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(base::remote_text::clean(c.in, c.max), c.out) << c.in;
  // This only checks that now_secs reads a wall clock in whole seconds above a fixed floor, not
  // its exact value.
  EXPECT_GT(base::remote_text::now_secs(), 1700000000);
}

}  // namespace

// Many texts at once, fewer transfers at a time than addresses: each result in its place and
// the same as get_text's for that address (body, error status, size cap, UTF-8, redirect).
TEST(HttpTexts, EachAsGetTextGivesIt) {
  zt::LoopbackServer srv(-1);
  // The captured digits come back in the body, so each result can be matched to its position in
  // the input.
  srv.raw().Get(R"(/ok/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("text " + req.matches[1].str(), "text/plain");
  });
  srv.raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  // The single byte after "caf" is not valid UTF-8, so this address exercises the decoding that
  // get_text applies.
  srv.raw().Get("/latin1", [](const httplib::Request&, httplib::Response& res) { res.set_content("caf\xe9", "text/plain"); });
  srv.raw().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok/7");
  });
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.total_timeout = std::chrono::seconds(20);
  // The 1024-byte cap is a quarter of the 4096-byte /big body, so the cap case shows up in both
  // call paths.
  o.max_body = 1024;
  std::vector<std::string> urls;
  for (const char* path : {"/ok/1", "/missing", "/big", "/latin1", "/moved", "/ok/2"}) urls.push_back(srv.origin() + path);
  // A refused port and a scheme other than http give two kinds of error result, which must also
  // line up by index.
  urls.push_back("http://127.0.0.1:1/");
  urls.push_back("ftp://127.0.0.1/");
  // Eight addresses go out together. Every result must sit at its address's index, and the result
  // list must be exactly as long as the address list.
  const auto texts = platform::http::get_texts(urls, o, {3, 3, 100, {}});
  ASSERT_EQ(texts.size(), urls.size());
  // A refused connection's text tells how long it took.
  const auto same = [](const std::string& s) { return std::regex_replace(s, std::regex(R"(after \d+ ms)"), "after ms"); };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // get_text, called one address at a time with the same options, is the reference each batch
    // result must equal.
    const auto one = platform::http::get_text(urls[i], o);
    ASSERT_EQ(texts[i].has_value(), one.has_value()) << urls[i];
    if (one) EXPECT_EQ(*texts[i], *one) << urls[i];
    else EXPECT_EQ(same(texts[i].error()), same(one.error())) << urls[i];
  }
  EXPECT_EQ(texts[0], "text 1");
  // The fifth address redirects to /ok/7, so get_texts, like get_text, follows redirects.
  EXPECT_EQ(texts[4], "text 7");
  // An empty address list yields an empty result without any transfer.
  EXPECT_TRUE(platform::http::get_texts({}, o, {}).empty());
}

// More transfers than the host's connections carry: those that wait their turn still get
// their whole limit, counted from when they go out, and the host sees no more connections
// than the bound, each used again.
TEST(HttpTexts, TransfersWaitingTheirTurnKeepTheirWholeLimit) {
  // The server's handler threads update these counters under m; the test reads them under the same
  // lock at the end.
  std::mutex m;
  int in_flight = 0, most = 0;
  std::set<int> ports;
  zt::LoopbackServer srv(-1);
  // Eight server threads let more than two requests run at once, so a peak of two reflects the
  // client's bound rather than the server's.
  srv.raw().new_task_queue = [] { return new httplib::ThreadPool(8); };
  srv.raw().Get(R"(/slow/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(m);
      // most keeps the highest number of requests seen in flight at the same moment.
      most = std::max(most, ++in_flight);
      // Each client connection has its own remote port, so two distinct ports over six requests
      // means the two connections were reused.
      ports.insert(req.remote_port);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
      std::lock_guard lock(m);
      --in_flight;
    }
    res.set_content("text " + req.matches[1].str(), "text/plain");
  });
  const auto serving = srv.start();
  platform::http::Options o;
  o.connect_timeout = std::chrono::seconds(2);
  o.total_timeout = std::chrono::seconds(2);
  // Three rounds of two answers of 1 s: the last round goes out after one limit from the call.
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(srv.origin() + "/slow/" + std::to_string(i));
  // With 2 s limits and three rounds of about 1 s, the third round starts about 2 s after the
  // call. If its limit ran from the call rather than from when it went out, it would time out.
  const auto texts = platform::http::get_texts(urls, o, {2, 2, 100, std::chrono::seconds(10)});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(texts[i]) << i << ": " << texts[i].error();
    EXPECT_EQ(*texts[i], "text " + std::to_string(i));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(ports.size(), 2u);
}

// Transfers that stall hold the one connection in turn, each for its whole limit; one that
// could not go out within the pool's wait is given up unsent, and says so.
TEST(HttpTexts, ATransferThatNeverWentOutSaysSo) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> arrived;
  zt::LoopbackServer srv(-1);
  srv.raw().new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Each request records its name and then blocks until released, holding its connection until the
  // client's timeout closes it from the client side.
  srv.raw().Get(R"(/stall/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    arrived.push_back(req.matches[1]);
    cv.wait(lock, [&] { return released; });
    res.status = 503;
  });
  const auto serving = srv.start();
  platform::http::Options o;
  o.connect_timeout = std::chrono::seconds(1);
  // With one connection and 1 s limits, a holds the connection for about 1 s and b for about 1 s
  // more. By then the 2 s wait passed to get_texts has run out, so c is never sent.
  o.total_timeout = std::chrono::seconds(1);
  const std::vector<std::string> urls = {srv.origin() + "/stall/a", srv.origin() + "/stall/b", srv.origin() + "/stall/c"};
  const auto texts = platform::http::get_texts(urls, o, {1, 1, 100, std::chrono::seconds(2)});
  {
    // released is set under the lock before notify_all, so a handler checking its predicate cannot
    // miss the change.
    std::lock_guard lock(m);
    released = true;
    // No request for c ever reached the server.
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "c"), 0);
  }
  // Wakes the blocked handler threads so the server can stop at the end of the test.
  cv.notify_all();
  const std::regex timed_out(R"(Operation timed out after (\d+) milliseconds with 0 bytes received)");
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(texts[i]) << i;
    std::smatch ms;
    ASSERT_TRUE(std::regex_match(texts[i].error(), ms, timed_out)) << texts[i].error();
    // Each stalled transfer waited at least its whole 1000 ms before giving up.
    EXPECT_GE(std::stoi(ms[1]), 1000) << texts[i].error();
  }
  ASSERT_FALSE(texts[2]);
  // The unsent transfer's error names the pool wait in seconds, as passed to get_texts.
  EXPECT_EQ(texts[2].error(), "not requested \u2014 no connection to its server came free for it within 2 s");
}
