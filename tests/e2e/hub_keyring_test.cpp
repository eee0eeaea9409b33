// The learning and connections views with the session in a real secret store and the
// services on the test build's compiled-in loopback addresses.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "auth/session.hpp"
#include "hub/hub.hpp"
#include "hub/live.hpp"
#include "support/keyring.hpp"
#include "support/support.hpp"

namespace {

using hub::Json;

constexpr const char* kService = "studio.zarn.suite.zarn-id";

int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

std::string jwt(const Json& claims) { return "h." + auth::b64url(claims.dump()) + ".s"; }

TEST(HubKeyring, RefreshesADueSessionInTheStoreAndShowsBothViews) {
  zt::TempDir home;
  zt::Keyring keyring(home.path());
  for (const auto& [name, value] : keyring.env()) setenv(name.c_str(), value->c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("ZARN_ID_ISSUER");

  const auto now = static_cast<std::uint64_t>(base::remote_text::now_secs());
  const auth::Session due{jwt({{"email", "Ann@Example.test"}}), "r1", now + 30, std::nullopt, std::nullopt};
  keyring.store(kService, "session", auth::stored_form(due));
  const std::string fresh_token = jwt({{"email", "ann@example.test"}, {"exp", now + 3600}});

  // The account service, the learning service and the meeting app share the test build's
  // port; the goals service has a port of its own.
  // Shared with the servers' threads, so declared before the servers, which stop first.
  std::atomic<int> refreshes{0};
  std::mutex mu;
  std::function<void()> during_learning;  // runs inside the learning request, under `mu`
  zt::LoopbackServer main_port;
  zt::LoopbackServer goals_port(port_of(hub::Services::built_in().goals));
  ASSERT_NE(port_of(hub::Services::built_in().learning), port_of(hub::Services::built_in().goals));
  main_port.raw().Post("/api/auth/oauth2/token", [&](const httplib::Request& req, httplib::Response& res) {
    ++refreshes;
    EXPECT_NE(req.body.find("grant_type=refresh_token&refresh_token=r1"), std::string::npos);
    res.set_content(Json{{"id_token", fresh_token}, {"access_token", "a1"}, {"expires_in", 3600}}.dump(),
                    "application/json");
  });
  main_port.raw().Get("/api/suite/learning", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      if (during_learning) during_learning();
    }
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer " + fresh_token);
    res.set_content(R"({"enrolments":[{"resourceId":"c1","title":"Basics","status":"in_progress","progressPct":40}],
                        "suggestions":[],"orgs":[]})",
                    "application/json");
  });
  main_port.raw().Get("/api/connect/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"connections":[]})", "application/json");
  });
  goals_port.raw().Get("/api/connect/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"connections":[{"client":"mirano","status":"active"}]})", "application/json");
  });
  const auto main_port_serving = main_port.start();
  const auto goals_port_serving = goals_port.start();

  const Json learning = hub::learning_live();
  EXPECT_EQ(learning["state"], "ok") << learning.dump();
  EXPECT_EQ(learning["data"]["enrolments"][0]["progress_pct"], 40);
  EXPECT_EQ(refreshes.load(), 1);
  const auto stored = auth::parse_stored(keyring.lookup(kService, "session").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id_token, fresh_token);
  EXPECT_EQ(stored->refresh_token, "r1");

  const Json connections = hub::connections_live();
  EXPECT_EQ(connections["state"], "ok") << connections.dump();
  EXPECT_EQ(connections["data"]["cells"][1]["state"], "connected");  // mirano → tarne, from the goals service
  EXPECT_EQ(connections["data"]["cells"][2]["state"], "connect");    // mirano → lms
  EXPECT_EQ(refreshes.load(), 1);

  const Json cache = Json::parse(zt::read_file(hub::cache_file()));
  EXPECT_EQ(cache["email"], "ann@example.test");
  EXPECT_EQ(cache["learning"]["data"], learning["data"]);
  EXPECT_EQ(cache["connections"]["data"], connections["data"]);

  // Signing out removes the session and the cache; the views are signed out without a request.
  ASSERT_TRUE(auth::SessionGuard::sign_out());
  EXPECT_FALSE(std::filesystem::exists(hub::cache_file()));
  EXPECT_EQ(hub::learning_live()["state"], "signed_out");
  EXPECT_EQ(hub::connections_live()["state"], "signed_out");

  // Another launcher process signs out while this one's learning request is out: the answer is
  // not cached for the signed-out account and the view is "changed".
  keyring.store(kService, "session", auth::stored_form({fresh_token, "rt-secret", now + 3600, std::nullopt, std::nullopt}));
  auto env = keyring.env();
  env["HOME"] = home.path().string();
  zt::RunResult other;
  {
    std::lock_guard lock(mu);
    during_learning = [&] { other = zt::run_app({"--sign-out"}, env); };
  }
  const Json across = hub::learning_live();
  std::lock_guard lock(mu);
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.out, "signed out\n");
  EXPECT_EQ(across, hub::view("changed", hub::kChangedMessage));
  EXPECT_FALSE(std::filesystem::exists(hub::cache_file()));
  EXPECT_FALSE(keyring.lookup(kService, "session"));
  for (const std::string& secret : {std::string("rt-secret"), fresh_token})
    EXPECT_EQ((other.out + other.err + across.dump()).find(secret), std::string::npos);
}

}  // namespace
