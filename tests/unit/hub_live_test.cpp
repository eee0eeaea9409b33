/*
 * Exercises the hub's signed-in views end to end. gate_in reads the session store, refreshes a
 * token that is due, and yields either an open gate (e-mail, ID token, generation) or a closed one
 * whose kind is stale or changed, or a signed-out view. learning_with and connections_with then
 * call loopback services with the ID token as bearer and turn each reply into a view of state,
 * message, data, as_of and cached. Service is a loopback endpoint whose canned reply and
 * in-request hook can be switched between cases. The fixtures point HOME at a temporary directory
 * so every cache file lands there.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <tuple>

#include "auth/session.hpp"
#include "hub/connections.hpp"
#include "hub/live.hpp"
#include "support/support.hpp"

namespace {

using hub::Json;

// A fixed clock in seconds passed to every call, so expiry comparisons give the same result on
// every run.
constexpr std::int64_t kNow = 1'800'000'000;

// The token's three dot-separated parts carry base64url JSON claims in the middle; the outer parts
// are fixed text, so only the claims affect the code under test.
std::string jwt(const Json& claims) { return "h." + auth::b64url(claims.dump()) + ".s"; }

// Builds a session whose ID token has an e-mail claim only when one is given; expires_at is
// compared with kNow in seconds.
auth::Session session(std::optional<std::string> email, std::uint64_t expires_at, std::string refresh = "r1") {
  Json claims = Json::object();
  if (email) claims["email"] = *email;
  return {jwt(claims), refresh, expires_at, std::nullopt, std::nullopt};
}

// A refresh operation that fails on every call, used where a due token must not be renewed.
auth::RefreshOperation refusing() {
  return [](const auth::Session&) -> std::expected<auth::Session, auth::RefreshError> {
    return std::unexpected(auth::RefreshError{true, "down"});
  };
}

// A refresh operation that returns the given session each time and, when calls is not null, counts
// how often it ran.
auth::RefreshOperation renewing(auth::Session fresh, int* calls = nullptr) {
  return [fresh, calls](const auth::Session&) -> std::expected<auth::Session, auth::RefreshError> {
    if (calls) ++*calls;
    return fresh;
  };
}

// One canned answer for every request of a path, switchable between cases.
struct Canned {
  int status = 200;
  std::string body;
  // Milliseconds the handler sleeps before answering, used to push a reply past the client's
  // timeout.
  int delay_ms = 0;
};

class Service {
 public:
  explicit Service(const std::string& path) {
    // The reply, the hook and the request count are read or written under mu_. The sleep and the
    // hook then run outside the lock, so a hook that calls back into this Service, or takes its
    // time, does not block it.
    srv_.raw().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
      Canned c;
      std::function<void()> during;
      {
        std::lock_guard lock(mu_);
        c = canned_;
        during = during_;
        ++requests_;
        bearer_ = req.get_header_value("Authorization");
      }
      if (c.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      if (during) during();
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // Serving starts only after the route is registered, so no request can arrive before the
    // handler exists.
    serving_.emplace(srv_.start());
  }
  void answer(Canned c) {
    std::lock_guard lock(mu_);
    canned_ = std::move(c);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string bearer() {
    std::lock_guard lock(mu_);
    return bearer_;
  }
  // Runs inside each request from now on, before the answer.
  void during(std::function<void()> work) {
    std::lock_guard lock(mu_);
    during_ = std::move(work);
  }
  std::string origin() const { return srv_.origin(); }

 private:
  std::mutex mu_;
  Canned canned_;
  int requests_ = 0;
  std::string bearer_;
  std::function<void()> during_;
  zt::LoopbackServer srv_{-1};  // last: it stops serving before the state above goes
  // Declared after srv_, so it is destroyed first; optional so the constructor can fill it after
  // registering the route.
  std::optional<zt::LoopbackServer::Serving> serving_;
};

class HubLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is saved and pointed at the temporary directory, so cache files resolved from the home
    // land there; TearDown restores it only if one was set.
    if (const char* h = std::getenv("HOME")) home_ = h;
    setenv("HOME", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (home_) setenv("HOME", home_->c_str(), 1);
  }
  std::optional<std::string> home_;
  zt::TempDir tmp;
  std::filesystem::path cache = tmp.path() / "hub-cache.json";
  auth::MemoryStore store;
  Service learning{"/api/suite/learning"};
  hub::Services services() {
    // Both service addresses point at the one learning Service, with a 5 s timeout.
    return {learning.origin(), learning.origin(), "https://meet.zarn.test", std::chrono::seconds(5)};
  }
  // The gate runs at kNow with a refusing refresh and the view at kNow + 1, so a fresh answer's
  // as_of is kNow + 1 and a due token is never renewed.
  Json learning_view() { return hub::learning_with(hub::gate_in(store, kNow, refusing()), kNow + 1, cache, services()); }
};

TEST_F(HubLive, NoSessionIsSignedOutWithoutARequest) {
  // dump prints keys in sorted order, so the whole signed-out view is compared as one string.
  const auto want = R"({"as_of":null,"cached":false,"data":null,"message":"Sign in with Zarn ID to see this.","state":"signed_out"})";
  EXPECT_EQ(learning_view().dump(), want);
  EXPECT_EQ(hub::connections_with(hub::gate_in(store, kNow, refusing()), kNow, cache, services()).dump(), want);
  // A store that fails to load also gives the signed-out view, with no error text of its own.
  store.load_error = "Keychain read failed: locked";
  EXPECT_EQ(learning_view().dump(), want);
  // A fresh ID token without an e-mail claim is no usable sign-in either.
  store.load_error.reset();
  store.put(session(std::nullopt, kNow + 3600));
  EXPECT_EQ(learning_view()["state"], "signed_out");
  // None of the signed-out cases sent a request to the service.
  EXPECT_EQ(learning.requests(), 0);
}

TEST_F(HubLive, GateRefreshesADueTokenAndKeepsTheSessionOnFailure) {
  // The generation counter is global and other tests may have moved it, so only differences from
  // g0 are checked.
  const auto g0 = auth::SESSION_GENERATION.load();
  // Fresh with more than 60 s left: no refresh; the e-mail in lower case.
  store.put(session("Ann@Example.TEST", kNow + 61));
  int calls = 0;
  auto open = hub::gate_in(store, kNow, renewing(session("x@y", kNow + 3600), &calls));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->email, "ann@example.test");
  EXPECT_EQ(open->generation, g0);
  EXPECT_EQ(calls, 0);

  // 60 s left and the refresh fails: stale with the account's e-mail, session kept.
  const auto due = session("Ann@Example.TEST", kNow + 60);
  store.put(due);
  auto closed = hub::gate_in(store, kNow, refusing());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, hub::Gate::Kind::stale);
  EXPECT_EQ(closed.error().email, "ann@example.test");
  // After a failed refresh the stored session is still the one that was there before.
  EXPECT_EQ(store.peek(), due);

  // A refresh whose new token has no e-mail keeps the old one; the commit raises the counter.
  const auto renewed = session(std::nullopt, kNow + 3600, "r2");
  // The renewed token has no e-mail claim, yet the gate keeps the account's e-mail, and committing
  // it raises the generation by exactly one.
  open = hub::gate_in(store, kNow, renewing(renewed));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id_token, renewed.id_token);
  EXPECT_EQ(open->email, "ann@example.test");
  EXPECT_EQ(open->generation, g0 + 1);
  EXPECT_EQ(store.peek(), renewed);

  // A refreshed token that is still due is stale; one committed across a change is "changed".
  store.put(due);
  // The refreshed token expires at kNow + 30, still within 60 s, so the gate stays closed as
  // stale.
  closed = hub::gate_in(store, kNow, renewing(session("b@x", kNow + 30)));
  EXPECT_EQ(closed.error().kind, hub::Gate::Kind::stale);
  store.put(due);
  // The refresh stores another session before it returns, so at commit time the store no longer
  // holds the session that was refreshed.
  closed = hub::gate_in(store, kNow, [&](const auth::Session&) -> std::expected<auth::Session, auth::RefreshError> {
    store.put(session("other@x", kNow + 3600, "other"));  // signed in anew meanwhile
    return renewed;
  });
  EXPECT_EQ(closed.error().kind, hub::Gate::Kind::changed);
  // gate_view turns a closed gate into the view a page shows; "changed" carries no data.
  EXPECT_EQ(hub::gate_view(closed.error(), cache, "learning"),
            hub::view("changed", "Your Zarn ID account changed. Refresh to load the new account."));
}

TEST_F(HubLive, StaleAndOfflineViewsCarryTheAccountsLastGoodAnswer) {
  const std::string good = R"({"enrolments":[{"resourceId":"c1","title":"Basics"}],"suggestions":[]})";
  store.put(session("Ann@Example.test", kNow + 3600));
  // Canned takes status then body; the delay defaults to zero.
  learning.answer({200, good});
  Json ok = learning_view();
  EXPECT_EQ(ok["state"], "ok");
  EXPECT_EQ(ok["as_of"], kNow + 1);
  EXPECT_EQ(ok["cached"], false);
  // A course address is the learning origin plus /resources/ and the resourceId.
  EXPECT_EQ(ok["data"]["enrolments"][0]["url"], learning.origin() + "/resources/c1");
  // The service received the stored ID token as a bearer token.
  EXPECT_EQ(learning.bearer(), "Bearer " + store.peek()->id_token);
  // Kept to show below that no answer other than "ok" rewrites the cache file.
  const std::string cached_text = zt::read_file(cache);
  // The cache stores the e-mail in lower case, whatever case the token's claim had.
  EXPECT_NE(cached_text.find(R"("email":"ann@example.test")"), std::string::npos);

  // Bad statuses, a redirect, a 2 MiB body (2 << 20 is 2,097,152 bytes), text that is not JSON and
  // JSON of the wrong shape all give offline with the cached answer. Refusals give their own state
  // and no data.
  struct Case {
    Canned answer;
    const char* state;
    const char* message;
    bool cached;
  } cases[] = {
      {{500, "<html/>"}, "offline", "Zarn LMS is unreachable (HTTP 500).", true},
      {{302, ""}, "offline", "Zarn LMS is unreachable (HTTP 302).", true},
      {{200, "{" + std::string(2 << 20, ' ') + "}"}, "offline", "Zarn LMS is unreachable (could not read the reply).", true},
      {{200, "<html/>"}, "offline", "Zarn LMS is unreachable (the reply was not JSON).", true},
      {{200, "[]"}, "offline", "Zarn LMS sent an answer this app does not understand.", true},
      {{200, R"({"enrolments":[]})"}, "offline", "Zarn LMS sent an answer this app does not understand.", true},
      {{403, R"({"error":"link_required"})"}, "link_required", "Sign in to Zarn LMS with Zarn ID once to see your learning here.", false},
      {{403, R"({"error":"ambiguous_account"})"}, "ambiguous_account",
       "More than one Zarn LMS account uses this email. Ask your LMS admin to merge them.", false},
      {{403, R"({"error":"other"})"}, "unauthorized", "Zarn LMS did not accept this sign-in. Sign in again.", false},
      {{401, ""}, "unauthorized", "Zarn LMS did not accept this sign-in. Sign in again.", false},
  };
  for (const auto& c : cases) {
    learning.answer(c.answer);
    const Json v = learning_view();
    EXPECT_EQ(v["state"], c.state) << c.message;
    EXPECT_EQ(v["message"], c.message);
    EXPECT_EQ(v["cached"], c.cached) << c.message;
    // Cached views carry the last good data and its as_of of kNow + 1; uncached ones carry null
    // for both.
    EXPECT_EQ(v["data"], c.cached ? ok["data"] : Json(nullptr)) << c.message;
    EXPECT_EQ(v["as_of"], c.cached ? Json(kNow + 1) : Json(nullptr)) << c.message;
  }
  EXPECT_EQ(zt::read_file(cache), cached_text);  // no answer but "ok" changes the file

  // Refresh failing for a due token: stale with that account's entry; the session stays.
  const auto due = session("ANN@example.test", kNow + 10);
  store.put(due);
  const int before = learning.requests();
  const Json stale = learning_view();
  EXPECT_EQ(stale, hub::view("stale", "Your Zarn ID sign-in has expired. Sign in again to refresh.", ok["data"],
                             kNow + 1, true));
  EXPECT_EQ(learning.requests(), before);
  EXPECT_EQ(store.peek(), due);
  // Another account finds nothing of Ann's.
  store.put(session("bob@example.test", kNow + 10));
  EXPECT_EQ(learning_view(), hub::view("stale", "Your Zarn ID sign-in has expired. Sign in again to refresh."));
}

TEST_F(HubLive, SignOutDuringTheRequestIsChangedAndNotCached) {
  // cache_file resolves below HOME, which SetUp pointed at the temporary directory.
  cache = hub::cache_file();  // the file that sign-out removes, below the test's home
  // An entry is seeded so its removal by sign-out can be observed.
  hub::cache_write(cache, "ann@example.test", "connections", 1, Json::array());
  store.put(session("ann@example.test", kNow + 3600));
  // The 50 ms delay keeps the request in flight while the hook signs out.
  learning.answer({200, R"({"enrolments":[],"suggestions":[]})", 50});
  // Sign-out runs inside the request, after the gate opened and before the reply is used.
  learning.during([this] { EXPECT_TRUE(auth::SessionGuard::sign_out(store)); });
  const Json v = learning_view();
  EXPECT_EQ(v, hub::view("changed", "Your Zarn ID account changed. Refresh to load the new account."));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_FALSE(store.peek());
}

auth::Session session_of(const std::string& email, const std::string& subject, std::uint64_t expires_at,
                        const std::string& refresh) {
  return {jwt({{"email", email}, {"sub", subject}}), refresh, expires_at, std::nullopt, std::nullopt};
}

TEST_F(HubLive, ARefreshOfTheSameAccountKeepsTheView) {
  const Json empty_answer = Json::parse(R"({"enrolments":[],"suggestions":[]})");
  learning.answer({200, empty_answer.dump()});
  // Meanwhile the allowance refreshes the access token of the same account: the counter moves.
  store.put(session_of("ann@example.test", "u1", kNow + 3600, "r1"));
  // Inside the request the same account (same subject, e-mail in other case) is refreshed. The
  // generation moves, but the view stays "ok" and is cached.
  learning.during([this] {
    EXPECT_TRUE(auth::current_access_in(store, kNow, renewing(session_of("Ann@Example.test", "u1", kNow + 7200, "r2"))));
  });
  EXPECT_EQ(learning_view()["state"], "ok");
  // The cache entry is written under the lower-case e-mail, and the file grants nothing to group
  // or others.
  ASSERT_TRUE(hub::cache_read(cache, "ann@example.test", "learning"));
  // The e-mail and courses are the user's own.
  EXPECT_EQ(std::filesystem::status(cache).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Another account (by e-mail or by subject) stored meanwhile: "changed", nothing cached.
  for (const auto& other : {session_of("bob@example.test", "u1", kNow + 3600, "r3"),
                            session_of("ann@example.test", "u2", kNow + 3600, "r3")}) {
    // Each round starts with no cache file and the first account stored, then stores a session
    // differing by e-mail or by subject during the request.
    std::filesystem::remove(cache);
    store.put(session_of("ann@example.test", "u1", kNow + 3600, "r1"));
    learning.during([this, other] { EXPECT_TRUE(auth::SessionGuard::save_signed_in(store, other)); });
    EXPECT_EQ(learning_view(), hub::view("changed", hub::kChangedMessage));
    EXPECT_FALSE(std::filesystem::exists(cache));
  }
}

TEST_F(HubLive, HostileAnswersAndTokens) {
  // 100,000 opening brackets then as many closing, nested far deeper than the parser accepts.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  store.put(session("ann@example.test", kNow + 3600));
  // A 403 whose body cannot be read gives unauthorized, the same as a 403 without a known error
  // code.
  for (const auto& [answer, state, message] : std::vector<std::tuple<Canned, std::string, std::string>>{
           {{200, deep}, "offline", "Zarn LMS is unreachable (the reply was not JSON)."},
           {{403, deep}, "unauthorized", "Zarn LMS did not accept this sign-in. Sign in again."},
           {{200, R"({"enrolments":[],"suggestions":[],"orgs":)" + deep + "}"}, "offline",
            "Zarn LMS is unreachable (the reply was not JSON)."},
       }) {
    learning.answer(answer);
    const Json v = learning_view();
    EXPECT_EQ(v["state"], state);
    EXPECT_EQ(v["message"], message);
  }
  // A cache file nested past the limit reads as no entry and is replaced by the next good answer.
  zt::write_file(cache, R"({"email":"ann@example.test","learning":{"as_of":1,"data":)" + deep + "}}");
  EXPECT_FALSE(hub::cache_read(cache, "ann@example.test", "learning"));
  learning.answer({200, R"({"enrolments":[],"suggestions":[]})"});
  EXPECT_EQ(learning_view()["state"], "ok");
  EXPECT_TRUE(hub::cache_read(cache, "ann@example.test", "learning"));

  // An ID token with a line break never becomes a header of its own: no request is sent.
  auth::Session injected = session("ann@example.test", kNow + 3600);
  // With CR LF and a header line appended to the token, no request is sent at all and the view is
  // offline.
  injected.id_token += "\r\nX-Injected: 1";
  store.put(injected);
  const int before = learning.requests();
  EXPECT_EQ(learning_view()["state"], "offline");
  EXPECT_EQ(learning.requests(), before);
}

class HubConnectionsLive : public HubLive {
 protected:
  // Two Services on the same path, one for each provider, so each can answer differently.
  Service goals{"/api/connect/status"};
  Service lms{"/api/connect/status"};
  hub::Services services() {
    // Learning address first, then goals, as in hub::Services, with a 1000 ms timeout that the
    // 1500 ms delays below exceed.
    return {lms.origin(), goals.origin(), "https://meet.zarn.test", std::chrono::milliseconds(1000)};
  }
  Json view() { return hub::connections_with(hub::gate_in(store, kNow, refusing()), kNow + 1, cache, services()); }
};

TEST_F(HubConnectionsLive, BothProvidersAnsweredAtOnceAndOnlyCompleteGridsCached) {
  store.put(session("ann@example.test", kNow + 3600));
  // The goals provider lists two active connections and the learning service lists none.
  goals.answer({200, R"({"connections":[{"client":"Mirano","status":"active"},{"clientId":"lms","status":"active"}]})"});
  lms.answer({200, R"({"connections":[]})"});
  const Json ok = view();
  EXPECT_EQ(ok["state"], "ok");
  EXPECT_EQ(ok["data"]["notes"], Json::array());
  // The grid has nine cells in row-major order, consumer by provider. Index 1 is the first app
  // toward the goals provider, 2 the first app toward the learning service, and 7 the learning
  // service toward the goals provider.
  EXPECT_EQ(ok["data"]["cells"][1]["state"], "connected");
  EXPECT_EQ(ok["data"]["cells"][2]["state"], "connect");
  EXPECT_EQ(ok["data"]["cells"][2]["connect_url"], "https://meet.zarn.test/settings");
  EXPECT_EQ(ok["data"]["cells"][7]["state"], "connected");
  // Both providers were sent the same bearer token.
  EXPECT_EQ(goals.bearer(), lms.bearer());
  const auto entry = hub::cache_read(cache, "ann@example.test", "connections");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->data, ok["data"]);

  // One provider refusing: "ok" with its cells unknown, and the cache keeps the last complete grid.
  lms.answer({403, R"({"error":"link_required"})"});
  Json partial = view();
  EXPECT_EQ(partial["state"], "ok");
  EXPECT_EQ(partial["data"]["cells"][2]["state"], "unknown");
  EXPECT_EQ(partial["data"]["cells"][2]["note"], "Sign in to Zarn LMS with Zarn ID once, then refresh.");
  EXPECT_EQ(partial["data"]["notes"], Json::array({"Sign in to Zarn LMS with Zarn ID once, then refresh."}));
  EXPECT_EQ(hub::cache_read(cache, "ann@example.test", "connections")->data, ok["data"]);

  // One unreachable, one refusing: still "ok", two notes.
  goals.answer({500, ""});
  partial = view();
  EXPECT_EQ(partial["state"], "ok");
  EXPECT_EQ(partial["data"]["notes"].size(), 2u);

  // Both timing out: offline with the cached grid.
  goals.answer({200, "{}", 1500});
  lms.answer({200, "{}", 1500});
  EXPECT_EQ(view(), hub::view("offline", "Tarnê and Zarn LMS are unreachable.", ok["data"], kNow + 1, true));
  EXPECT_EQ(hub::cache_read(cache, "ann@example.test", "connections")->data, ok["data"]);
}

TEST_F(HubConnectionsLive, DeeplyNestedAnswersAreUnreadable) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  store.put(session("ann@example.test", kNow + 3600));
  // The goals body is nested past the limit, and the learning body nests it under "connections";
  // both fail to read, so the view is offline.
  goals.answer({200, deep});
  lms.answer({200, R"({"connections":)" + deep + "}"});
  const Json v = view();
  EXPECT_EQ(v["state"], "offline");
  EXPECT_EQ(v["message"], "Tarnê and Zarn LMS are unreachable.");
  // With one provider readable again, only the learning service's note remains.
  goals.answer({200, R"({"connections":[]})"});
  EXPECT_EQ(view()["data"]["notes"], Json::array({"Zarn LMS is unreachable (the reply was not JSON)."}));
}

}  // namespace
