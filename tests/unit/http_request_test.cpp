#include <httplib.h>

#include <gtest/gtest.h>

#include <regex>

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
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.total_timeout = std::chrono::seconds(5);

  auto r = platform::http::request({"GET", srv.origin() + "/teapot", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");

  r = platform::http::request({"GET", srv.origin() + "/moved", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  r = platform::http::request(
      {"POST", srv.origin() + "/echo", {{"Authorization", "Bearer t"}}, std::string("a=1"), Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Bearer t|a=1");
}

TEST(HttpRequest, CutsTheBodyAtTheCapWhileItArrives) {
  zt::LoopbackServer srv(-1);
  srv.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'x'), "text/plain");
  });
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.max_body = 1024;
  auto r = platform::http::request({"GET", srv.origin() + "/big", {}, std::nullopt, Redirects::none}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), 1024u);

  r = platform::http::request({"GET", "http://127.0.0.1:1/", {}, std::nullopt, Redirects::none}, o);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().after_status);
}

TEST(RemoteText, CleanCollapsesCutsAndCountsScalars) {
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
      {"", 40, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::remote_text::clean(c.in, c.max), c.out) << c.in;
  EXPECT_GT(base::remote_text::now_secs(), 1700000000);
}

}  // namespace

// Many texts at once, fewer transfers at a time than addresses: each result in its place and
// the same as get_text's for that address (body, error status, size cap, UTF-8, redirect).
TEST(HttpTexts, EachAsGetTextGivesIt) {
  zt::LoopbackServer srv(-1);
  srv.raw().Get(R"(/ok/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("text " + req.matches[1].str(), "text/plain");
  });
  srv.raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  srv.raw().Get("/latin1", [](const httplib::Request&, httplib::Response& res) { res.set_content("caf\xe9", "text/plain"); });
  srv.raw().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok/7");
  });
  const auto srv_serving = srv.start();
  platform::http::Options o;
  o.total_timeout = std::chrono::seconds(20);
  o.max_body = 1024;
  std::vector<std::string> urls;
  for (const char* path : {"/ok/1", "/missing", "/big", "/latin1", "/moved", "/ok/2"}) urls.push_back(srv.origin() + path);
  urls.push_back("http://127.0.0.1:1/");
  urls.push_back("ftp://127.0.0.1/");
  const auto texts = platform::http::get_texts(urls, o, {3, 3, 100, {}});
  ASSERT_EQ(texts.size(), urls.size());
  // A refused connection's text tells how long it took.
  const auto same = [](const std::string& s) { return std::regex_replace(s, std::regex(R"(after \d+ ms)"), "after ms"); };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto one = platform::http::get_text(urls[i], o);
    ASSERT_EQ(texts[i].has_value(), one.has_value()) << urls[i];
    if (one) EXPECT_EQ(*texts[i], *one) << urls[i];
    else EXPECT_EQ(same(texts[i].error()), same(one.error())) << urls[i];
  }
  EXPECT_EQ(texts[0], "text 1");
  EXPECT_EQ(texts[4], "text 7");
  EXPECT_TRUE(platform::http::get_texts({}, o, {}).empty());
}
