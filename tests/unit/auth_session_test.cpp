#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "base/unicode.hpp"
#include "support/support.hpp"

namespace {

using auth::RefreshError;
using auth::Session;
using nlohmann::json;

std::string jwt(const std::string& payload) { return "eyJhbGciOiJub25lIn0." + auth::b64url(payload) + ".sig"; }

Session session_with(std::optional<std::string> refresh, std::optional<std::uint64_t> access_expires) {
  Session s;
  s.id_token = jwt(R"({"email":"ada@example.org","name":"Ada"})");
  s.refresh_token = std::move(refresh);
  s.expires_at = 5000;
  if (access_expires) {
    s.access_token = "at-old";
    s.access_expires_at = access_expires;
  }
  return s;
}

TEST(AuthEncoding, UrlEncodeFormAndBase64url) {
  EXPECT_EQ(base::unicode::percent_encode("a b"), "a%20b");
  EXPECT_EQ(base::unicode::percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(base::unicode::percent_encode("+/=?&"), "%2B%2F%3D%3F%26");
  EXPECT_EQ(base::unicode::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(auth::form({{"grant_type", "refresh_token"}, {"k y", "v w"}}), "grant_type=refresh_token&k y=v%20w");

  EXPECT_EQ(auth::b64url(""), "");
  EXPECT_EQ(auth::b64url("f"), "Zg");
  EXPECT_EQ(auth::b64url("fo"), "Zm8");
  EXPECT_EQ(auth::b64url("foo"), "Zm9v");
  EXPECT_EQ(auth::b64url("\xfb\xff"), "-_8");
  EXPECT_EQ(auth::b64url(std::string(24, '\x01')).size(), 32u);
  EXPECT_EQ(auth::b64url(std::string(32, '\x01')).size(), 43u);
}

TEST(AuthClaims, PayloadIsBetweenTheFirstTwoDots) {
  const std::string p = auth::b64url(R"({"email":"e@x"})");
  struct Case {
    std::string token;
    std::optional<std::string> email;
  } cases[] = {
      {"a." + p, "e@x"},
      {"a." + p + ".c.d", "e@x"},
      {"a." + p + "==.c", "e@x"},  // trailing padding removed
      {p, std::nullopt},           // no dot
      {"a." + p.substr(0, 4) + "=" + p.substr(4) + ".c", std::nullopt},  // inner "="
      {"a.!!!.c", std::nullopt},
      {"a." + auth::b64url("not json") + ".c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::jwt_email(c.token), c.email) << c.token;

  // Standard and URL alphabets read alike; a non-object payload is claims without any claim.
  const std::string both = R"({"n":"??>"})";  // "??>" encodes to "Pz8-" in base64url
  ASSERT_NE(auth::b64url(both).find('-'), std::string::npos);
  std::string standard = auth::b64url(both);
  for (auto& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  EXPECT_EQ(auth::jwt_claims("a." + standard), json::parse(both));
  EXPECT_EQ(auth::jwt_claims("a." + auth::b64url(" [1] ")), json::array({1}));
  EXPECT_EQ(auth::jwt_email("a." + auth::b64url("[1]")), std::nullopt);
}

TEST(AuthRedirect, RequestLineAndQueryDecoding) {
  EXPECT_EQ(auth::request_line("GET /callback HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /callback HTTP/1.1");
  EXPECT_EQ(auth::request_line("GET /x"), "GET /x");
  EXPECT_EQ(auth::request_line(""), std::nullopt);

  for (auto [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"a%2Bb", "a+b"}, {"a+b", "a b"}, {"%zz%4", "%zz%4"}, {"100%", "100%"}, {"%C3%A9", "\xC3\xA9"},
           {"%ff", "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(base::unicode::percent_decode(raw), want) << raw;
  }
  auto q = auth::parse_redirect_query("code=1&Code=2&state&error_description=x%20y&code=3&other=4");
  EXPECT_EQ(q.code, "3");  // a later piece replaces an earlier one; keys are compared as they are
  EXPECT_EQ(q.state, "");  // present without "="
  EXPECT_EQ(q.error, std::nullopt);
  EXPECT_EQ(q.error_description, "x y");
  EXPECT_EQ(auth::parse_redirect_query("").code, std::nullopt);

  auto pkce = auth::make_pkce();
  ASSERT_TRUE(pkce);
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(pkce->challenge.size(), 43u);
  EXPECT_EQ(auth::random_state()->size(), 32u);
  EXPECT_NE(*auth::random_state(), *auth::random_state());
}

TEST(AuthStoredForm, KeyOrderAndStrictReading) {
  Session full{"id", "rt", 10, "at", 20};
  EXPECT_EQ(auth::stored_form(full),
            R"({"id_token":"id","refresh_token":"rt","expires_at":10,"access_token":"at","access_expires_at":20})");
  Session bare{"id", std::nullopt, 10, std::nullopt, std::nullopt};
  EXPECT_EQ(auth::stored_form(bare), R"({"id_token":"id","refresh_token":null,"expires_at":10})");
  EXPECT_EQ(auth::parse_stored(auth::stored_form(full)), full);
  EXPECT_EQ(auth::parse_stored(auth::stored_form(bare)), bare);
  EXPECT_EQ(auth::parse_stored(R"( {"expires_at":10,"extra":[1],"id_token":"id","access_token":null} )"), bare);

  for (const char* bad : {"", "null", "[]", R"({"id_token":"id"})", R"({"id_token":1,"expires_at":10})",
                          R"({"id_token":"id","expires_at":-1})", R"({"id_token":"id","expires_at":1.5})",
                          R"({"id_token":"id","expires_at":10,"refresh_token":5})",
                          R"({"id_token":"id","expires_at":10,"access_expires_at":"20"})",
                          R"({"id_token":"id","expires_at":10} x)"}) {
    EXPECT_EQ(auth::parse_stored(bad), std::nullopt) << bad;
  }
}

TEST(AuthStatus, ReplyForm) {
  EXPECT_EQ(auth::to_json(auth::status_of(std::nullopt, 100)).dump(),
            R"({"signed_in":false,"email":null,"name":null,"id_token_fresh":false,"client_id":"zarn-suite"})");
  Session s = session_with("rt", std::nullopt);
  EXPECT_EQ(auth::to_json(auth::status_of(s, 4939)).dump(),
            R"({"signed_in":true,"email":"ada@example.org","name":"Ada","id_token_fresh":true,"client_id":"zarn-suite"})");
  EXPECT_FALSE(auth::status_of(s, 4940).id_token_fresh);
  s.id_token = "unreadable";
  auto st = auth::status_of(s, 0);
  EXPECT_TRUE(st.signed_in);
  EXPECT_EQ(st.email, std::nullopt);
}

TEST(AuthTokenReply, ExpiryAndFallbacks) {
  const std::uint64_t now = 1000;
  // "expires_in" for the access token: only a non-negative integer counts.
  for (auto [expires_in, want] : std::vector<std::pair<json, std::uint64_t>>{
           {7200, 8200}, {-5, 4600}, {12.5, 4600}, {"3600", 4600}, {nullptr, 4600}}) {
    json reply = {{"access_token", "at"}, {"id_token", jwt(R"({"exp":99})")}, {"expires_in", expires_in}};
    auto s = auth::session_from_token_reply(reply, std::nullopt, now);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->access_expires_at, want) << expires_in;
    EXPECT_EQ(s->expires_at, 99u);
  }
  // No "exp" claim: the ID token expires with "expires_in" (or in an hour).
  auto s = auth::session_from_token_reply({{"id_token", jwt("{}")}, {"expires_in", 60}}, std::nullopt, now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expires_at, 1060u);
  EXPECT_EQ(s->access_token, std::nullopt);
  EXPECT_EQ(s->access_expires_at, std::nullopt);
  // A huge "expires_in" saturates instead of wrapping.
  s = auth::session_from_token_reply({{"access_token", "at"}, {"id_token", jwt("{}")},
                                      {"expires_in", std::numeric_limits<std::uint64_t>::max()}},
                                     std::nullopt, now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_expires_at, std::numeric_limits<std::uint64_t>::max());

  // A refresh reply without an ID token keeps the previous one and its refresh token.
  const Session prev = session_with("rt-old", 1500);
  s = auth::session_from_token_reply({{"access_token", "at-new"}, {"expires_in", 300}}, prev, now);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Session{prev.id_token, "rt-old", prev.expires_at, "at-new", 1300}));
  s = auth::session_from_token_reply({{"access_token", "at-new"}, {"refresh_token", "rt-new"}}, prev, now);
  EXPECT_EQ(s->refresh_token, "rt-new");
  s = auth::session_from_token_reply({{"id_token", jwt("{}")}}, prev, now);
  EXPECT_EQ(s->refresh_token, "rt-old");

  for (auto [reply, previous] : std::vector<std::pair<json, std::optional<Session>>>{
           {{{"access_token", "at"}}, std::nullopt}, {{{"id_token", 5}}, prev}, {json::array(), prev}}) {
    auto r = auth::session_from_token_reply(reply, previous, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Zarn ID returned no id_token");
  }
}

TEST(AuthTokenEndpoint, ErrorsAndTheirKinds) {
  std::mutex mu;
  std::string seen;  // under `mu`
  zt::LoopbackServer srv(-1);
  srv.raw().Post("/t", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req.get_header_value("Content-Type") + "|" + req.get_header_value("Accept") + "|" + req.body;
    }
    const auto want = req.get_param_value("want");
    if (want == "ok") return res.set_content(R"({"access_token":"x"})", "application/json");
    if (want == "html") return res.set_content("<html>id_token=secret</html>", "text/html");
    const int status = std::stoi(req.get_param_value("status"));
    res.status = status;
    res.set_content(want, "application/json");
  });
  const auto srv_serving = srv.start();
  const std::string url = srv.origin() + "/t";

  auto ok = auth::post_form(url, "want=ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, json({{"access_token", "x"}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "application/x-www-form-urlencoded|application/json|want=ok");
  }

  struct Case {
    std::string body;
    bool transient;
    std::string message;
  } cases[] = {
      {"status=400&want=" + base::unicode::percent_encode(R"({"error":"invalid_grant"})"), false, "HTTP 400: invalid_grant"},
      {"status=400&want=" + base::unicode::percent_encode(R"({"error_description":"expired","error":"invalid_grant"})"), false,
       "HTTP 400: expired"},
      {"status=401&want=" + base::unicode::percent_encode(R"({"error_description":7,"error":"x"})"), false, "HTTP 401: Zarn ID refused"},
      {"status=400&want=" + base::unicode::percent_encode("{\"error\":\"bad\\u001b[31m\\nline\"}"), false, "HTTP 400: bad [31m line"},
      {"status=503&want=" + base::unicode::percent_encode("<html>busy</html>"), true, "HTTP 503: Zarn ID refused"},
      {"status=429&want=" + base::unicode::percent_encode("{}"), true, "HTTP 429: Zarn ID refused"},
      {"status=408&want=", true, "HTTP 408: Zarn ID refused"},
      // A reply below 400 that is not JSON: a fixed reason, never the body.
      {"want=html", true, "Zarn ID sent a reply that is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = auth::post_form(url, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().transient, c.transient) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  auto gone = auth::post_form("http://127.0.0.1:1/t", "x=1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().transient);
}

// What a hostile or broken token endpoint may send: nothing crashes, no credential of the call
// reaches a message, and no token that could break a header is accepted.
TEST(AuthTokenEndpoint, HostileAnswers) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  zt::LoopbackServer srv(-1);
  srv.raw().Post("/t", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("deep")) return res.set_content(deep, "application/json");
    // Echoes every credential of the form, raw and as sent.
    res.status = 400;
    res.set_content(json({{"error_description", "refresh token " + req.get_param_value("refresh_token") + " code " +
                                                    req.get_param_value("code") + " verifier " +
                                                    req.get_param_value("code_verifier") + " form " + req.body}})
                        .dump(),
                    "application/json");
  });
  const auto srv_serving = srv.start();
  const std::string url = srv.origin() + "/t";

  auto r = auth::post_form(url, "deep=1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().transient);
  EXPECT_EQ(r.error().message, "Zarn ID sent a reply that is not JSON");

  const std::vector<std::string> secrets = {"RT-SECRET/1", "CODE+SECRET", "VERIFIER-SECRET"};
  for (const auto& body :
       {auth::form({{"grant_type", "refresh_token"}, {"refresh_token", secrets[0]}, {"client_id", "zarn-suite"}}),
        auth::form({{"grant_type", "authorization_code"}, {"code", secrets[1]}, {"code_verifier", secrets[2]}})}) {
    r = auth::post_form(url, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("HTTP 400: refresh token ")) << r.error().message;
    EXPECT_NE(r.error().message.find("\u2026"), std::string::npos) << r.error().message;
    for (const auto& secret : secrets) {
      EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find(base::unicode::percent_encode(secret)), std::string::npos) << r.error().message;
    }
  }
}

TEST(AuthTokenReply, TokensMustBeVisibleAscii) {
  const Session previous = session_with("rt", 1000);
  const json good = {{"id_token", jwt(R"({"exp":9000})")}, {"access_token", "at"}, {"refresh_token", "rt2"}};
  ASSERT_TRUE(auth::session_from_token_reply(good, previous, 100));
  for (const char* key : {"id_token", "access_token", "refresh_token"}) {
    for (const std::string& bad : std::initializer_list<std::string>{"", "tok\r\nX-Injected: 1", "tab\tbed", "with space", "caf\xc3\xa9", std::string("nul\0", 4)}) {
      json reply = good;
      reply[key] = bad;
      auto r = auth::session_from_token_reply(reply, previous, 100);
      ASSERT_FALSE(r) << key << " " << bad;
      EXPECT_EQ(r.error(), "Zarn ID sent a token this app cannot use");
    }
  }
}

TEST(AuthClaims, NestingPastTheLimitIsUnreadable) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(auth::jwt_claims(jwt(deep)));
  EXPECT_FALSE(auth::parse_stored(R"({"id_token":"a.b.c","expires_at":1,"x":)" + deep + "}"));
  const std::string fine = std::string(60, '[') + std::string(60, ']');
  EXPECT_TRUE(auth::parse_stored(R"({"id_token":"a.b.c","expires_at":1,"x":)" + fine + "}"));
}

TEST(AuthAccount, SameAccountBySubjectOrEmail) {
  using A = auth::Account;
  const auto a = auth::account_of(jwt(R"({"sub":"u1","email":"Ann@Example.test"})"));
  EXPECT_EQ(a.subject, "u1");
  EXPECT_EQ(a.email, "ann@example.test");
  struct Case {
    A stored, asked;
    bool same;
  } cases[] = {
      {{"u1", "ann@x"}, {"u1", "ann@x"}, true},
      {{std::nullopt, "ann@x"}, {"u1", "ann@x"}, true},
      {{"u1", std::nullopt}, {"u1", "ann@x"}, true},
      {{"u2", "ann@x"}, {"u1", "ann@x"}, false},
      {{"u1", "bob@x"}, {"u1", "ann@x"}, false},
      {{std::nullopt, "bob@x"}, {std::nullopt, "ann@x"}, false},
      {{std::nullopt, std::nullopt}, {std::nullopt, "ann@x"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::same_account(c.stored, c.asked), c.same)
        << c.stored.subject.value_or("-") << " " << c.stored.email.value_or("-");
}

TEST(AuthIssuer, OnlyHttpsOverridesAndTrailingSlashesGo) {
  const std::string built_in = [] {
    unsetenv("ZARN_ID_ISSUER");
    return auth::issuer();
  }();
  EXPECT_FALSE(built_in.ends_with("/"));
  for (auto [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://id.test///", "https://id.test"},
           {"http://id.test", built_in},
           {"HTTPS://id.test", built_in},
           {"https://id.test\xff", built_in}}) {
    setenv("ZARN_ID_ISSUER", value.c_str(), 1);
    EXPECT_EQ(auth::issuer(), want) << value;
  }
  unsetenv("ZARN_ID_ISSUER");
  EXPECT_EQ(auth::token_endpoint("https://id.test"), "https://id.test/api/auth/oauth2/token");
}

// The refresh rule against an in-memory store and a scripted refresh.
class CurrentAccess : public ::testing::Test {
 protected:
  zt::TempDir home;  // sign-out deletes the hub cache under HOME
  std::optional<std::string> saved_home;
  auth::MemoryStore store;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    else unsetenv("HOME");
  }
  std::atomic<int> calls{0};

  auth::RefreshOperation answer(std::expected<Session, RefreshError> result) {
    return [this, result](const Session&) {
      ++calls;
      return result;
    };
  }
};

TEST_F(CurrentAccess, UsesATokenWithMoreThanSixtySecondsLeft) {
  store.put(session_with("rt", 1061));
  auto r = auth::current_access_in(store, 1000, answer(std::unexpected(RefreshError{true, "unused"})));
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 0);

  // Exactly 60 s left, or no access token at all: refreshed and stored.
  for (auto stored : {session_with("rt", 1060), session_with("rt", std::nullopt)}) {
    store.put(stored);
    Session fresh = session_with("rt2", 9000);
    const auto before = auth::SESSION_GENERATION.load();
    r = auth::current_access_in(store, 1000, answer(fresh));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fresh);
    EXPECT_EQ(store.peek(), fresh);
    EXPECT_EQ(auth::SESSION_GENERATION.load(), before + 1);
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(CurrentAccess, FailuresKeepOrRemoveTheSession) {
  auto r = auth::current_access_in(store, 1000, answer(session_with("x", 9000)));
  EXPECT_EQ(r.error(), "not signed in to Zarn ID on this computer — sign in from Zarn Suite");

  store.put(session_with("rt", std::nullopt));
  r = auth::current_access_in(store, 1000, answer(std::unexpected(RefreshError{true, "HTTP 503: Zarn ID refused"})));
  EXPECT_EQ(r.error(), "could not refresh the Zarn ID session: HTTP 503: Zarn ID refused");
  EXPECT_TRUE(store.peek());

  r = auth::current_access_in(store, 1000, answer(std::unexpected(RefreshError{false, "HTTP 400: invalid_grant"})));
  EXPECT_EQ(r.error(), "the Zarn ID session has ended (HTTP 400: invalid_grant) — sign in from Zarn Suite again");
  EXPECT_FALSE(store.peek());

  // The real refresh without a refresh token makes no request and ends the session.
  store.put(session_with(std::nullopt, 1000));
  r = auth::current_access_in(store, 1000, auth::refresh);
  EXPECT_EQ(r.error(), "the Zarn ID session has ended (no refresh token) — sign in from Zarn Suite again");
  EXPECT_FALSE(store.peek());

  store.put(session_with("rt", std::nullopt));
  store.load_error = "Keychain read failed: locked";
  r = auth::current_access_in(store, 1000, answer(session_with("x", 9000)));
  EXPECT_EQ(r.error(), "Keychain read failed: locked");
  store.load_error.reset();
  store.save_error = "Keychain write failed: full";
  r = auth::current_access_in(store, 1000, answer(session_with("x", 9000)));
  EXPECT_EQ(r.error(), "Keychain write failed: full");
}

TEST_F(CurrentAccess, SignOutDuringARefreshDropsTheNewTokens) {
  store.put(session_with("rt", std::nullopt));
  auto r = auth::current_access_in(store, 1000, [this](const Session&) -> std::expected<Session, RefreshError> {
    EXPECT_TRUE(auth::SessionGuard::sign_out(store));  // takes GUARD alone while the refresh is out
    return session_with("rt2", 9000);
  });
  EXPECT_EQ(r.error(), "the Zarn ID session changed while it was being refreshed");
  EXPECT_FALSE(store.peek());

  // A permanent failure after someone else stored a new session leaves that session alone.
  store.put(session_with("rt", std::nullopt));
  const Session other = session_with("rt-other", 9000);
  r = auth::current_access_in(store, 1000, [&](const Session&) -> std::expected<Session, RefreshError> {
    EXPECT_TRUE(auth::SessionGuard::save_signed_in(store, other));
    return std::unexpected(RefreshError{false, "HTTP 400: invalid_grant"});
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(store.peek(), other);
}

std::atomic<int> g_ended{0};
void count_ended() { ++g_ended; }

// However the session ends in this process (a sign-out, a refused refresh, a load that finds it
// gone once seen), the sign-out hooks run once; a passing failure, or an absence never preceded
// by a session, runs none.
TEST_F(CurrentAccess, EveryEndOfTheSessionRunsTheSignOutHooks) {
  static const bool registered = (auth::on_sign_out(count_ended), true);
  ASSERT_TRUE(registered);
  store.notes_presence = true;
  const auto refused = answer(std::unexpected(RefreshError{false, "HTTP 400: invalid_grant"}));
  const auto passing = answer(std::unexpected(RefreshError{true, "HTTP 503: Zarn ID refused"}));
  struct Case {
    const char* what;
    std::function<void()> act;
    int runs;
  };
  const std::vector<Case> cases = {
      {"nothing stored, nothing seen", [&] { (void)store.load(); }, 0},
      {"a refused refresh", [&] {
         store.put(session_with("rt", std::nullopt));
         (void)auth::current_access_in(store, 1000, refused);
       }, 1},
      {"absent after the refused refresh", [&] { (void)store.load(); }, 0},
      {"a passing failure keeps it", [&] {
         store.put(session_with("rt", std::nullopt));
         (void)auth::current_access_in(store, 1000, passing);
         (void)store.load();
       }, 0},
      {"a sign-out", [&] { EXPECT_TRUE(auth::SessionGuard::sign_out(store)); }, 1},
      {"gone elsewhere, then found gone twice", [&] {
         store.put(session_with("rt", 9000));
         (void)store.load();
         store.put(std::nullopt);  // another process signed out
         (void)store.load();
         (void)store.load();
       }, 1},
      {"a new sign-in, then found gone", [&] {
         EXPECT_TRUE(auth::SessionGuard::save_signed_in(store, session_with("rt2", 9000)));
         store.put(std::nullopt);
         (void)auth::current_access_in(store, 1000, refused);
       }, 1},
  };
  for (const auto& c : cases) {
    const int before = g_ended;
    c.act();
    EXPECT_EQ(g_ended - before, c.runs) << c.what;
  }
}

TEST_F(CurrentAccess, SimultaneousCallersShareOneRefresh) {
  store.put(session_with("rt", 900));
  auto op = [this](const Session&) -> std::expected<Session, RefreshError> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return session_with("rt2", 9000);
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (auth::current_access_in(store, 1000, op)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ok, 4);
}

}  // namespace
