/*
 * Unit tests for the hub's pieces, without the session gate. parse_learning turns a learning
 * answer into enrolments, suggestions and organisations within fixed limits. call sorts an HTTP
 * reply into a Reply kind. cache_read and cache_write keep one account's entries in a file.
 * provider_of and connections_data build the app grid, and allowed_open_url lets only https
 * addresses on listed hosts be opened. Most tests are tables of input and expected output checked
 * in a loop, with the input streamed on failure.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "hub/connections.hpp"
#include "hub/hub.hpp"
#include "hub/learning.hpp"
#include "support/support.hpp"

namespace {

using hub::Json;
using Kind = hub::Reply::Kind;

// The learning origin given to parse_learning and course_url, so expected addresses start with it.
constexpr const char* kOrigin = "https://learn.zarn.test";

// Parses, then converts back to JSON, so each case can pick its value with a JSON pointer.
Json learning_data(const std::string& answer) {
  return hub::to_json(hub::parse_learning(Json::parse(answer), kOrigin));
}

TEST(HubLearning, ParsesWithinTheLimits) {
  // An empty pointer compares the whole result. Progress is rounded and clamped: 42.5 gives 43, -3
  // gives 0, 250 gives 100, and a string gives 0. "completed" forces 100 and an unknown status
  // becomes planned. Ids are percent-encoded into the address, so "a b/c" becomes a%20b%2Fc. A
  // title left empty after cleaning becomes "Untitled course".
  struct Case {
    const char* answer;
    const char* pointer;
    Json want;
  } cases[] = {
      {R"({"enrolments":[],"suggestions":[]})", "", R"({"enrolments":[],"orgs":[],"suggestions":[]})"_json},
      {R"({"enrolments":[{"resourceId":"a","progressPct":42.5}],"suggestions":[]})", "/enrolments/0/progress_pct", 43},
      {R"({"enrolments":[{"resourceId":"a","progressPct":-3}],"suggestions":[]})", "/enrolments/0/progress_pct", 0},
      {R"({"enrolments":[{"resourceId":"a","progressPct":250}],"suggestions":[]})", "/enrolments/0/progress_pct", 100},
      {R"({"enrolments":[{"resourceId":"a","progressPct":"50"}],"suggestions":[]})", "/enrolments/0/progress_pct", 0},
      {R"({"enrolments":[{"resourceId":"a","progressPct":10,"status":"completed"}],"suggestions":[]})",
       "/enrolments/0/progress_pct", 100},
      {R"({"enrolments":[{"resourceId":"a","status":"done"}],"suggestions":[]})", "/enrolments/0/status", "planned"},
      {R"({"enrolments":[{"resourceId":"a","status":"in_progress","linkedObjectiveId":""}],"suggestions":[]})",
       "/enrolments/0",
       R"({"linked":true,"org_name":"","progress_pct":0,"status":"in_progress","title":"Untitled course",
           "url":"https://learn.zarn.test/resources/a"})"_json},
      // Ids: empty, a number and 201 bytes are skipped; 200 bytes are kept.
      {R"({"enrolments":[{"resourceId":""},{"resourceId":7},{"title":"none"}],"suggestions":[]})", "/enrolments",
       Json::array()},
      {R"({"enrolments":[{"resourceId":"a b/c"}],"suggestions":[]})", "/enrolments/0/url",
       "https://learn.zarn.test/resources/a%20b%2Fc"},
      {R"({"enrolments":[{"resourceId":"x","title":"\u0001\u0007  \t"}],"suggestions":[]})", "/enrolments/0/title",
       "Untitled course"},
      {R"({"enrolments":[{"resourceId":"x","title":"Intro \u202eto\u2067 Pitching\u200f \u009b2J"}],"suggestions":[]})",
       "/enrolments/0/title", "Intro to Pitching 2J"},
      {R"({"enrolments":[{"resourceId":"x","title":"\u202e\u2066"}],"suggestions":[]})", "/enrolments/0/title",
       "Untitled course"},
      // Organisations: unusable names skipped, lookup by id over the whole list.
      {R"({"orgs":[{"id":"o1","name":"  Acme\n Ltd "},{"id":"o2"},{"name":5},"x"],
           "enrolments":[{"resourceId":"a","orgId":"o1"},{"resourceId":"b","orgId":"o2"},{"resourceId":"c","orgId":1}],
           "suggestions":[]})",
       "", R"({"orgs":["Acme Ltd"],"enrolments":[
           {"linked":false,"org_name":"Acme Ltd","progress_pct":0,"status":"planned","title":"Untitled course","url":"https://learn.zarn.test/resources/a"},
           {"linked":false,"org_name":"","progress_pct":0,"status":"planned","title":"Untitled course","url":"https://learn.zarn.test/resources/b"},
           {"linked":false,"org_name":"","progress_pct":0,"status":"planned","title":"Untitled course","url":"https://learn.zarn.test/resources/c"}],
           "suggestions":[]})"_json},
      // Suggestion chips.
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","origin":{"app":"MIRANO","label":" Weekly\tsync "},
           "title":"Pitching","reason":"Because"}]})",
       "/suggestions/0",
       R"({"chip":"From Mirano · Weekly sync","org_name":"","reason":"Because","title":"Pitching",
           "url":"https://learn.zarn.test/resources/s"})"_json},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","origin":{}}]})", "/suggestions/0/chip",
       "From a connected app"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","origin":{"app":"pelion"},"source":"ai"}]})",
       "/suggestions/0/chip", "From Oskara"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","origin":{"app":"tarnê"}}]})", "/suggestions/0/chip",
       "From Tarnê"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","source":"peer","fromSelf":"true"}]})",
       "/suggestions/0/chip", "From a colleague"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","source":"peer","fromSelf":true}]})",
       "/suggestions/0/chip", "Added by you"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","source":"ai"}]})", "/suggestions/0/chip",
       "Suggested by Zarn LMS"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","source":"app"}]})", "/suggestions/0/chip",
       "From a connected app"},
      {R"({"enrolments":[],"suggestions":[{"resourceId":"s","source":"AI","reason":" "}]})", "/suggestions/0",
       R"({"chip":"Suggested for you","org_name":"","reason":null,"title":"Untitled course",
           "url":"https://learn.zarn.test/resources/s"})"_json},
  };
  // Each case is parsed separately, so a failure names the answer that caused it.
  for (const auto& c : cases) {
    const Json got = learning_data(c.answer);
    EXPECT_EQ(got.at(Json::json_pointer(c.pointer)), c.want) << c.answer;
  }
}

TEST(HubLearning, CountsSkippedElementsTowardTheLimitsAndCutsLongTexts) {
  // Of 400 enrolments the first 10 have 201-byte ids, which are skipped; suggestions have 200-byte
  // ids, which are kept; there are 60 organisations.
  Json answer = {{"enrolments", Json::array()}, {"suggestions", Json::array()}, {"orgs", Json::array()}};
  for (int i = 0; i < 400; ++i) {
    Json e = {{"resourceId", i < 10 ? Json(std::string(201, 'x')) : Json("r" + std::to_string(i))}};
    answer["enrolments"].push_back(e);
    answer["suggestions"].push_back({{"resourceId", std::string(200, 'y')}});
  }
  for (int i = 0; i < 60; ++i) answer["orgs"].push_back({{"id", "o" + std::to_string(i)}, {"name", "Org " + std::to_string(i)}});
  answer["enrolments"][10]["orgId"] = "o55";
  answer["enrolments"][10]["title"] = std::string(130, 't');
  answer["orgs"][55]["name"] = std::string(70, 'n');

  const auto l = hub::parse_learning(answer, kOrigin);
  // Limits count elements before skipping: of the first 300 enrolments, 10 are skipped, leaving
  // 290. Suggestions stop at 300 and organisations at 50, ending with "Org 49".
  EXPECT_EQ(l.enrolments.size(), 290u);
  EXPECT_EQ(l.suggestions.size(), 300u);
  ASSERT_EQ(l.orgs.size(), 50u);
  EXPECT_EQ(l.orgs.back(), "Org 49");
  // The organisation lookup covers all 60 even though only 50 names are kept. Its 70-byte name is
  // cut to 60 scalars (59 plus the ellipsis), and the 130-byte title to 120.
  EXPECT_EQ(l.enrolments[0].org_name, std::string(59, 'n') + "\u2026");
  EXPECT_EQ(l.enrolments[0].title, std::string(119, 't') + "\u2026");
  EXPECT_EQ(l.enrolments[0].url, std::string(kOrigin) + "/resources/r10");

  // An answer counts only if it is an object with both enrolments and suggestions as arrays.
  EXPECT_TRUE(hub::is_learning_answer(Json::parse(R"({"enrolments":[],"suggestions":[]})")));
  for (const char* bad : {"[]", R"({"enrolments":[]})", R"({"enrolments":{},"suggestions":[]})", "null"})
    EXPECT_FALSE(hub::is_learning_answer(Json::parse(bad))) << bad;
  // Without an origin, course_url uses the built-in learning service's address.
  EXPECT_EQ(hub::course_url("\u00e9~_.-"), hub::course_url("\u00e9~_.-", hub::Services::built_in().learning));
  // The two-byte UTF-8 form of é is percent-encoded byte by byte, while ~ _ . - stay as they are.
  EXPECT_EQ(hub::course_url("\u00e9~_.-", "o"), "o/resources/%C3%A9~_.-");
}

TEST(HubCall, ClassifiesEveryKindOfAnswer) {
  std::mutex mu;  // the server's threads write what they saw under it
  std::string seen_auth, seen_accept;
  bool redirect_followed = false;
  zt::LoopbackServer srv(-1);
  // Builds a handler that answers every request with the given status and JSON body.
  auto reply = [](int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  srv.raw().Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen_auth = req.get_header_value("Authorization");
    seen_accept = req.get_header_value("Accept");
    res.set_content(R"({"a":1})", "application/json");
  });
  srv.raw().Get("/401", reply(401, ""));
  srv.raw().Get("/link", reply(403, R"({"error":"link_required"})"));
  srv.raw().Get("/ambiguous", reply(403, R"({"error":"ambiguous_account"})"));
  srv.raw().Get("/other", reply(403, R"({"error":"other"})"));
  srv.raw().Get("/403", reply(403, ""));
  srv.raw().Get("/500", reply(500, "<html>down</html>"));
  srv.raw().Get("/404", reply(404, R"({"error":"link_required"})"));
  srv.raw().Get("/text", reply(200, "hello"));
  // A 2 MiB body (2,097,152 bytes plus brackets) that call does not read in full.
  srv.raw().Get("/big", reply(200, "[" + std::string(2 << 20, ' ') + "]"));
  srv.raw().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  srv.raw().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    redirect_followed = true;
    res.set_content("{}", "application/json");
  });
  const auto srv_serving = srv.start();

  // Only 403 bodies are consulted: link_required and ambiguous_account get their own kinds, and
  // any other 403 is unauthorized. A 404 with the same body is a plain failure, and every
  // failure's reason names the status.
  struct Case {
    const char* path;
    Kind kind;
    const char* reason;
  } cases[] = {
      {"/ok", Kind::json, ""},
      {"/401", Kind::unauthorized, ""},
      {"/link", Kind::link_required, ""},
      {"/ambiguous", Kind::ambiguous_account, ""},
      {"/other", Kind::unauthorized, ""},
      {"/403", Kind::unauthorized, ""},
      {"/500", Kind::failed, "HTTP 500"},
      {"/404", Kind::failed, "HTTP 404"},
      {"/moved", Kind::failed, "HTTP 302"},
      {"/text", Kind::failed, "the reply was not JSON"},
      {"/big", Kind::failed, "could not read the reply"},
  };
  for (const auto& c : cases) {
    // Each path is called with the same token and a 5 s timeout.
    const auto r = hub::call(srv.origin() + c.path, "tok", std::chrono::seconds(5));
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.reason, c.reason) << c.path;
  }
  // Without a timeout argument, call still returns the parsed JSON body in value.
  EXPECT_EQ(hub::call(srv.origin() + "/ok", "tok").value, Json::parse(R"({"a":1})"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_auth, "Bearer tok");
    EXPECT_EQ(seen_accept, "application/json");
    // The 302 was reported rather than followed, and the request carried the bearer token and
    // asked for JSON.
    EXPECT_FALSE(redirect_followed);
  }

  // A transport error never carries the token, wherever it appears in the client's text.
  const auto down = hub::call("http://127.0.0.1:1/x", "127.0.0.1", std::chrono::seconds(5));
  EXPECT_EQ(down.kind, Kind::failed);
  EXPECT_EQ(down.reason.find("127.0.0.1"), std::string::npos) << down.reason;
  EXPECT_NE(down.reason.find("\u2026"), std::string::npos) << down.reason;
  EXPECT_LE(down.reason.size(), 120u * 3);
}

TEST(HubCache, KeepsOneAccountAndReadsOnlyItsOwnEntries) {
  zt::TempDir tmp;
  // Neither the directories nor the file exist, and reading a missing file gives no entry.
  const auto path = tmp.path() / "deep" / "folder" / "hub-cache.json";
  EXPECT_FALSE(hub::cache_read(path, "a@x.test", "learning"));

  hub::cache_write(path, "a@x.test", "learning", 5, Json{{"k", 1}});
  hub::cache_write(path, "a@x.test", "connections", 6, Json::array());
  // Writes create the directories and keep both entries under one e-mail, with keys printed in
  // sorted order.
  EXPECT_EQ(zt::read_file(path),
            R"({"connections":{"as_of":6,"data":[]},"email":"a@x.test","learning":{"as_of":5,"data":{"k":1}}})");
  // No temporary file is left beside the cache after a write.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "deep" / "folder" / "hub-cache.tmp"));
  auto e = hub::cache_read(path, "a@x.test", "learning");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as_of, 5);
  EXPECT_EQ(e->data, Json({{"k", 1}}));
  EXPECT_FALSE(hub::cache_read(path, "A@x.test", "learning"));
  EXPECT_FALSE(hub::cache_read(path, "b@x.test", "learning"));

  // Another account's write drops every entry of the first.
  hub::cache_write(path, "b@x.test", "learning", 7, nullptr);
  EXPECT_EQ(zt::read_file(path), R"({"email":"b@x.test","learning":{"as_of":7,"data":null}})");
  EXPECT_FALSE(hub::cache_read(path, "a@x.test", "connections"));
  EXPECT_TRUE(hub::cache_read(path, "b@x.test", "learning"));

  // Corrupt or odd documents read as no entry and are replaced by the next write.
  for (const char* doc : {"{not json", R"({"email":"b@x.test","learning":{"as_of":-1,"data":1}})",
                          R"({"email":"b@x.test","learning":{"as_of":1.5,"data":1}})",
                          R"({"email":"b@x.test","learning":{"as_of":1}})", R"({"email":["b@x.test"]})"}) {
    zt::write_file(path, doc);
    EXPECT_FALSE(hub::cache_read(path, "b@x.test", "learning")) << doc;
  }
  hub::cache_write(path, "b@x.test", "learning", 8, 1);
  EXPECT_EQ(hub::cache_read(path, "b@x.test", "learning")->as_of, 8);

  // unavailable_view gives offline with the cached entry when one exists, and without data when it
  // does not.
  EXPECT_EQ(hub::unavailable_view("down", path, "b@x.test", "learning"),
            Json::parse(R"({"as_of":8,"cached":true,"data":1,"message":"down","state":"offline"})"));
  EXPECT_EQ(hub::unavailable_view("down", path, "b@x.test", "connections").dump(),
            R"({"as_of":null,"cached":false,"data":null,"message":"down","state":"offline"})");

  // Only a regular file at the name within its bound is read; the next write replaces what
  // stood there and never writes through a link.
  const std::string good = zt::read_file(path);
  const auto outside = tmp.path() / "elsewhere.json";
  struct Odd {
    const char* what;
    std::function<void()> plant;
  } odd[] = {
      {"link to a good cache", [&] { zt::write_file(outside, good); std::filesystem::create_symlink(outside, path); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"larger than the bound", [&] { zt::write_file(path, good + std::string(hub::kMaxCacheFile, ' ')); }},
  };
  for (const auto& o : odd) {
    std::filesystem::remove(path);
    o.plant();
    EXPECT_FALSE(hub::cache_read(path, "b@x.test", "learning")) << o.what;
    hub::cache_write(path, "b@x.test", "learning", 9, 1);
    EXPECT_EQ(hub::cache_read(path, "b@x.test", "learning")->as_of, 9) << o.what;
  }
  // The file the link pointed at is unchanged, so the write replaced the link rather than writing
  // through it.
  EXPECT_EQ(zt::read_file(outside), good);
}

TEST(HubConnections, ProviderAnswers) {
  // Only entries whose status is exactly "active" count. The name comes from "client" when that
  // field exists, otherwise from "clientId", and is lowered. A non-string "client" drops the
  // entry, and duplicates merge, so seven entries yield two names.
  struct Case {
    hub::Reply reply;
    std::optional<std::set<std::string>> clients;
    const char* message;
  } cases[] = {
      {{Kind::json, R"({"connections":[{"client":"Mirano","status":"active"},{"clientId":"lms","status":"active"},
                         {"client":5,"clientId":"x","status":"active"},{"client":"y","status":"Active"},
                         {"clientId":"MIRANO","status":"active"},"z",{"client":"w"}]})"_json, ""},
       std::set<std::string>{"mirano", "lms"}, ""},
      {{Kind::json, R"({"connections":{}})"_json, ""}, std::nullopt, "Tarnê sent an answer this app does not understand."},
      {{Kind::json, R"([])"_json, ""}, std::nullopt, "Tarnê sent an answer this app does not understand."},
      {{Kind::link_required, nullptr, ""}, std::nullopt, "Sign in to Tarnê with Zarn ID once, then refresh."},
      {{Kind::ambiguous_account, nullptr, ""}, std::nullopt, "More than one Tarnê account uses this email."},
      {{Kind::unauthorized, nullptr, ""}, std::nullopt, "Tarnê did not accept this sign-in."},
      {hub::Reply::failed("HTTP 502"), std::nullopt, "Tarnê is unreachable (HTTP 502)."},
  };
  for (const auto& c : cases) {
    const auto p = hub::provider_of(c.reply, "Tarn\u00ea");
    EXPECT_EQ(p.clients, c.clients) << c.message;
    EXPECT_EQ(p.message, c.message);
    // unreachable is set for failed replies and for no other kind.
    EXPECT_EQ(p.unreachable, c.reply.kind == Kind::failed);
  }
}

// Flattens each cell to "consumer>provider state", so a whole grid compares as one list.
std::vector<std::string> states(const Json& data) {
  std::vector<std::string> out;
  for (const auto& c : data["cells"]) out.push_back(c["consumer"].get<std::string>() + ">" +
                                                    c["provider"].get<std::string>() + " " + c["state"].get<std::string>());
  return out;
}

TEST(HubConnections, GridInAppOrderWithLinksAndNotes) {
  const hub::Services s{"https://learn.zarn.test", "https://goals.zarn.test", "https://meet.zarn.test"};
  // The goals provider lists two apps as connected, and the learning service lists none.
  hub::Provider tarne{std::set<std::string>{"mirano", "lms"}, "", false};
  hub::Provider lms{std::set<std::string>{}, "", false};
  Json data = hub::connections_data(tarne, lms, s);
  EXPECT_EQ(data["apps"], Json::parse(R"([{"id":"mirano","name":"Mirano"},{"id":"tarne","name":"Tarnê"},
                                          {"id":"lms","name":"Zarn LMS"}])"));
  // Cells go row by row in the app order above. An app never provides to itself, and only pairs
  // with a described link get a state other than na.
  EXPECT_EQ(states(data), (std::vector<std::string>{"mirano>mirano na", "mirano>tarne connected", "mirano>lms connect",
                                                    "tarne>mirano na", "tarne>tarne na", "tarne>lms na",
                                                    "lms>mirano na", "lms>tarne connected", "lms>lms na"}));
  EXPECT_EQ(data["cells"][2], Json::parse(R"({"connect_url":"https://meet.zarn.test/settings","consumer":"mirano",
      "note":null,"provider":"lms","state":"connect","what":"A learning action from a meeting suggests an Zarn LMS course"})"));
  EXPECT_EQ(data["cells"][0], Json::parse(R"({"connect_url":null,"consumer":"mirano","note":null,"provider":"mirano",
      "state":"na","what":null})"));
  EXPECT_EQ(data["notes"], Json::array());

  // Nothing connected yet: the lms → tarne link opens the learning service's organisation page.
  data = hub::connections_data(lms, lms, s);
  EXPECT_EQ(data["cells"][7]["connect_url"], "https://learn.zarn.test/org");
  EXPECT_EQ(data["cells"][1]["what"], "Send a meeting's summary and approved actions to Tarnê as a product insight");
  EXPECT_EQ(data["cells"][7]["what"], "Zarn LMS reads this quarter's Rocks from Tarnê");

  // A provider without a set: its link cells are unknown with its message, notes Tarnê first.
  hub::Provider lms_link{std::nullopt, "Sign in to Zarn LMS with Zarn ID once, then refresh.", false};
  hub::Provider tarne_down{std::nullopt, "Tarnê is unreachable (HTTP 500).", true};
  data = hub::connections_data(tarne_down, lms_link, s);
  EXPECT_EQ(states(data)[1], "mirano>tarne unknown");
  EXPECT_EQ(states(data)[2], "mirano>lms unknown");
  EXPECT_EQ(data["cells"][2]["note"], "Sign in to Zarn LMS with Zarn ID once, then refresh.");
  EXPECT_EQ(data["cells"][7]["note"], "Tarnê is unreachable (HTTP 500).");
  EXPECT_EQ(data["notes"], Json::parse(R"(["Tarnê is unreachable (HTTP 500).",
                                            "Sign in to Zarn LMS with Zarn ID once, then refresh."])"));
}

TEST(HubConnections, OpensOnlyAllowListedHttpsAddresses) {
  const std::vector<std::string> hosts{"learn.zarn.test", "goals.zarn.test", "meet.zarn.test"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://learn.zarn.test/resources/x", true},
      {"https://LEARN.Zarn.Test/resources/x", true},
      {"https://meet.zarn.test", true},
      {"https://goals.zarn.test?x=1#y", true},
      {"http://learn.zarn.test/resources/x", false},
      {"HTTPS://learn.zarn.test/", false},
      {"https://learn.zarn.test:443/", false},
      {"https://me@learn.zarn.test/", false},
      {"https://evil.test/", false},
      {"https://learn.zarn.test.evil.test/", false},
      {"https:///resources/x", false},
      {"https://learn.zarn.test/a b", false},
      {"https://learn.zarn.test/\u00e9", false},
      {"https://learn.zarn.test/a\\b", false},
      {"https://learn.zarn.test/\t", false},
      {"https://learn.zarn.test\\@evil.test/", false},
  };
  for (const auto& c : cases) {
    const auto r = hub::allowed_open_url(c.url, hosts);
    if (c.allowed) {
      // An allowed address comes back unchanged.
      EXPECT_EQ(r.value_or(""), c.url);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), "refusing to open that address");
    }
  }
  // open_hub_url applies the same check and returns the same error for an address it refuses.
  EXPECT_EQ(hub::open_hub_url("https://evil.test/").error(), "refusing to open that address");
}

}  // namespace
