#include <httplib.h>

#include <gtest/gtest.h>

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
  srv.start();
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
  srv.start();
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
