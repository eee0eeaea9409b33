// The account verbs end to end: a private keyring, an HTTPS issuer on loopback, and the test
// playing the browser that the Mac root's opener was asked to open.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "auth/session.hpp"
#include "lib/busy.hpp"
#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "platform/shell/fake.hpp"
#include "base/remote_text.hpp"
#include "base/unicode.hpp"
#include "support/keyring.hpp"
#include "support/mac_world.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The keyring service under which store() writes and stored() reads the "session" entry, so tests
// can check what the app kept, replaced or removed.
constexpr const char* kService = "studio.zarn.suite.zarn-id";

// Builds a three-part token: a fixed first segment, the claims serialized and base64url-encoded as
// the middle segment, and the literal "sig". Only the middle part varies between tests, carrying
// the email, name, exp and optional nonce that the app's output and checks reflect.
std::string jwt(const json& claims) { return "eyJhbGciOiJub25lIn0." + auth::b64url(claims.dump()) + ".sig"; }

// The PKCE S256 challenge of a verifier: SHA-256 of the text, then base64url. The token route
// compares this against the code_challenge captured from the authorize request; 32 digest bytes
// give the 43 characters the sign-in regex expects.
std::string s256(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return auth::b64url(std::string(reinterpret_cast<char*>(d), n));
}

// Sends the pieces to 127.0.0.1:port a moment apart and returns everything the peer sends back
// until it closes.
std::string raw_http(int port, const std::vector<std::string>& pieces) {
  // Each call opens its own loopback connection, so one call's request never shares a socket with
  // another's.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // When the connection is refused, the reply stays empty and the caller's comparison with a page
  // fails instead of hanging.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (const auto& piece : pieces) {
      // Every piece but the first waits 30 ms first, so the listener sees the request arrive over
      // several reads. The check compares addresses rather than text, so identical pieces still
      // get their pause.
      if (&piece != &pieces.front()) std::this_thread::sleep_for(30ms);
      (void)!::write(fd, piece.data(), piece.size());
    }
    char buf[4096];
    // Reads until the peer closes (read returns 0) or errors. The expected pages send "Connection:
    // close", so the loop ends once the app has answered and closed its side.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Everything the peer sent, status line, headers and body, so tests compare whole responses.
  return reply;
}

// A one-piece GET with only a Host header, enough for the sign-in listener to judge the target.
std::string get(int port, const std::string& target) {
  return raw_http(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
}

// Rebuilds the full response the app's redirect listener should send for a status and heading.
// Content-Length is computed from this body, so a change to the page's wording must be made here
// too or every comparison fails.
std::string page(const std::string& status, const std::string& heading) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Zarn Suite</title><body style=\"font:16px system-ui;margin:3em\"><h1>" +
      heading + "</h1><p>You can close this tab and go back to Zarn Suite.</p></body>";
  // Status line, fixed headers and body joined exactly as the listener is expected to send them,
  // byte for byte.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// A listening socket on 127.0.0.1:port held by "another program".
struct PortTaker {
  // The socket held open for the object's lifetime; its listening keeps the app from binding the
  // same port.
  int fd;
  explicit PortTaker(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    // SO_REUSEADDR must be set before bind to have any effect.
    const int one = 1;  // the sign-ins before leave connections in TIME_WAIT on the port
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bind failure is recorded as a non-fatal expectation with the port named, and the test goes
    // on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port << " is in use";
    ::listen(fd, 4);
  }
  // Closing releases the port, so each scope's taker frees it for what follows.
  ~PortTaker() { ::close(fd); }
};

// Each test gets a fresh simulated home, a keyring rooted in it, and a loopback issuer whose token
// and authorize routes are driven by the state below. The test plays the browser: it reads the
// address given to the opener, follows the authorize redirect and then calls the app's loopback
// callback itself.
class Account : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::Keyring keyring{world.home()};

  std::mutex mu;
  // Recorded for every token request, scripted or hooked, so forms().size() counts all requests
  // that reached the issuer.
  std::vector<httplib::Params> token_forms;  // every token request's form, in order
  // Recorded only for scripted answers, not hooked ones.
  std::vector<std::string> token_bodies;
  // Replies are taken from the front. The last one is never removed, and an empty script answers
  // 500 with "{}".
  std::vector<std::pair<int, std::string>> token_replies;  // scripted; the last one repeats
  // The raw query of the most recent authorize request, parameter order kept, for the sign-in
  // regex.
  std::string authorize_query;
  // Captured from the authorize request. The token route checks verifiers against code_challenge,
  // and tests put nonce into the ID tokens they script.
  std::string code_challenge, nonce;
  // When set, answers the token requests instead of the script (called without `mu`).
  std::function<void(const httplib::Request&, httplib::Response&)> token_hook;
  // Members are destroyed in reverse order of declaration, so the issuer goes before the mutex and
  // the vectors its handlers touch.
  zt::LoopbackServer issuer{-1, true};  // after the state its threads use, so that it stops first
  // Declared last so the serving handle is destroyed before the issuer itself.
  std::optional<zt::LoopbackServer::Serving> serving;

  // The issuer's threads share the state above: the test reads and sets it through these.
  void script(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mu);
    token_replies = std::move(replies);
  }
  // Setting the hook makes every later token request bypass the script, the body record and the
  // PKCE check.
  void hook(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    std::lock_guard lock(mu);
    token_hook = std::move(answer);
  }
  // Returns a copy, so callers inspect it without holding the lock while the issuer may still
  // append.
  std::vector<httplib::Params> forms() {
    std::lock_guard lock(mu);
    return token_forms;
  }
  // Also a copy, for the same reason as forms().
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu);
    return token_bodies;
  }

  // Registers both issuer routes before starting to serve, so no request can arrive at a missing
  // route.
  void SetUp() override {
    issuer.raw().Post("/api/auth/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      // The hook is copied under the lock and called after it is released. std::mutex is not
      // recursive, and the rotation hook locks mu itself, so calling it while holding the lock
      // would deadlock.
      std::function<void(const httplib::Request&, httplib::Response&)> answer;
      {
        std::lock_guard lock(mu);
        // Recorded before the hook check, so hooked requests are counted too.
        token_forms.push_back(req.params);
        answer = token_hook;
      }
      if (answer) return answer(req, res);
      std::lock_guard lock(mu);
      token_bodies.push_back(req.body);
      // Takes the front reply, or 500 with "{}" when nothing is scripted. It is erased only while
      // more than one remain, so a one-reply script answers every later request.
      auto [status, body] = token_replies.empty() ? std::pair{500, std::string("{}")} : token_replies.front();
      if (token_replies.size() > 1) token_replies.erase(token_replies.begin());
      // For a code exchange, the scripted reply is overridden when SHA-256 of the sent verifier
      // differs from the stored challenge. Setting code_challenge to s256("x") therefore makes the
      // app's exchange fail with 400 invalid_grant.
      if (req.get_param_value("grant_type") == "authorization_code" &&
          s256(req.get_param_value("code_verifier")) != code_challenge) {
        status = 400;
        body = R"({"error":"invalid_grant","error_description":"PKCE verifier does not match"})";
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The authorize page sends the browser straight back with a code.
    issuer.raw().Get("/api/auth/oauth2/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Everything after the first '?'. With no '?', find gives npos and npos + 1 wraps to 0, so
      // the whole target is kept.
      authorize_query = req.target.substr(req.target.find('?') + 1);
      code_challenge = req.get_param_value("code_challenge");
      nonce = req.get_param_value("nonce");
      res.status = 302;
      // Sends the browser to the app's redirect_uri with the code "a%2Bb", which is "a+b" encoded,
      // and the state echoed back percent-encoded. The sign-in test then checks the app decodes
      // the callback but resends the code encoded in its exchange.
      res.set_header("Location", req.get_param_value("redirect_uri") + "?code=a%2Bb&state=" +
                                     base::unicode::percent_encode(req.get_param_value("state")));
    });
    // Serving starts only after both routes exist. The handle is kept until the fixture is torn
    // down.
    serving.emplace(issuer.start());
  }

  // The keyring's variables plus an issuer override pointing at this test's loopback origin with a
  // trailing slash, passed through the world's own environment.
  std::map<std::string, std::optional<std::string>> env() {
    auto e = keyring.env();
    e["ZARN_ID_ISSUER"] = issuer.origin() + "/";
    return world.env(e);
  }
  // Runs the app with these arguments and the fixture's environment, returning its exit code and
  // captured streams.
  zt::RunResult app(const std::vector<std::string>& args) { return world.app(args, env()); }

  // Empty when no session is stored under the service.
  std::optional<std::string> stored() { return keyring.lookup(kService, "session"); }
  // Writes the session in the app's own stored form, as if an earlier run had saved it.
  void store(const auth::Session& s) { keyring.store(kService, "session", auth::stored_form(s)); }

  // exp is in seconds since the epoch. The nonce claim is present only when one is given, so
  // refresh tests use tokens without it.
  std::string id_token(const std::string& email, std::uint64_t exp, std::optional<std::string> with_nonce = {}) {
    json claims = {{"email", email}, {"name", "Ada"}, {"exp", exp}};
    if (with_nonce) claims["nonce"] = *with_nonce;
    return jwt(claims);
  }

  // The address the opener was given, once the app has called it.
  std::string opened() {
    // Polls for about ten seconds (1000 tries, 10 ms apart). It returns the last argument of the
    // most recent "open" call, the address the app asked the opener to show.
    for (int i = 0; i < 1000; ++i) {
      auto calls = world.calls("open");
      if (!calls.empty()) return calls.back().back();
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the browser was never opened";
    return {};
  }

  // Follows the authorize address like a browser: the issuer's redirect target on loopback.
  std::string follow_authorize(const std::string& address) {
    // A TLS client that trusts the test CA, like a browser that trusts the issuer's certificate.
    httplib::SSLClient client("127.0.0.1", issuer.port());
    client.set_ca_cert_path((zt::test_ca_dir() / "ca.pem").c_str());
    // Strips the issuer origin from the address, leaving path and query. This requires the opened
    // address to start with that origin.
    auto res = client.Get(address.substr(issuer.origin().size()).c_str());
    // Only a 302 is accepted. Anything else, or no response, records a failure and returns an
    // empty string that later assertions reject.
    if (!res || res->status != 302) {
      ADD_FAILURE() << "authorize page did not redirect";
      return {};
    }
    return res->get_header_value("Location");
  }

  static int port_of(const std::string& loopback_url) {
    return std::stoi(loopback_url.substr(std::string("http://127.0.0.1:").size()));
  }
  static std::string path_of(const std::string& loopback_url) {
    return loopback_url.substr(loopback_url.find('/', std::string("http://").size()));
  }
};

TEST_F(Account, WhoamiUsesRefreshesOrEndsTheStoredSession) {
  auto r = app({"--whoami"});
  // With nothing stored, whoami fails with exit code 1 and a sign-in hint.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--whoami failed: not signed in to Zarn ID on this computer — sign in from Zarn Suite\n");

  const std::uint64_t now = static_cast<std::uint64_t>(base::remote_text::now_secs());
  // The ID token's exp of 100 is long past, but the access token stored below lasts another hour.
  const std::string idt = id_token("ada@example.org", 100);  // long expired
  store({idt, "rt-1", 100, "at-1", now + 3600});
  r = app({"--whoami"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ada@example.org — from Keychain (client zarn-suite, id_token expired; access token refreshed)\n");
  // A still-valid access token means no token request at all.
  EXPECT_TRUE(forms().empty());

  // Due: refreshed once, the previous ID token and refresh token kept.
  store({idt, "rt-1", now + 7200, "at-1", now + 30});
  script({{200, R"({"access_token":"at-2","expires_in":600,"token_type":"Bearer"})"}});
  r = app({"--whoami", "--check"});
  const std::uint64_t after = static_cast<std::uint64_t>(base::remote_text::now_secs());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ada@example.org — from Keychain (client zarn-suite, id_token fresh)\n");
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0], "grant_type=refresh_token&refresh_token=rt-1&client_id=zarn-suite");
  auto saved = auth::parse_stored(stored().value_or(""));
  ASSERT_TRUE(saved && saved->access_expires_at);
  // The new expiry comes from the app's clock during the run, so it must fall between now + 600
  // and after + 600 for the 600-second expires_in.
  EXPECT_GE(*saved->access_expires_at, now + 600);
  EXPECT_LE(*saved->access_expires_at, after + 600);
  // Field order and values must match exactly: the ID token, refresh token and session expiry are
  // kept, and only the access token and its expiry change.
  EXPECT_EQ(stored(), R"({"id_token":")" + idt + R"(","refresh_token":"rt-1","expires_at":)" +
                          std::to_string(now + 7200) + R"(,"access_token":"at-2","access_expires_at":)" +
                          std::to_string(*saved->access_expires_at) + "}");

  // A passing failure keeps the session; a refusal removes it.
  store({idt, "rt-1", now + 7200, std::nullopt, std::nullopt});
  // A session with no access token at all. The issuer's 503 is treated as passing, so the session
  // stays.
  script({{503, "<html>down</html>"}});
  r = app({"--whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--whoami failed: could not refresh the Zarn ID session: HTTP 503: Zarn ID refused\n");
  EXPECT_TRUE(stored());

  // invalid_grant is a refusal, so the stored session is removed.
  script({{400, R"({"error":"invalid_grant"})"}});
  r = app({"--whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "--whoami failed: the Zarn ID session has ended (HTTP 400: invalid_grant) — sign in from Zarn Suite again\n");
  EXPECT_FALSE(stored());
}

TEST_F(Account, SignOutForgetsTheSessionAndTheHubCache) {
  // The hub cache the sign-out must also delete.
  const auto hub_cache = world.home() / "Library/Application Support/studio.zarn.suite/hub-cache.json";
  zt::write_file(hub_cache, "{}");
  store({id_token("ada@example.org", 100), "rt-1", 100, std::nullopt, std::nullopt});
  // The verb order decides: sign-out comes before whoami.
  auto r = app({"--whoami", "--sign-out"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Sign-out runs while the stored ID token is long expired, and it sends no token request.
  EXPECT_EQ(r.out, "signed out\n");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(hub_cache));
  EXPECT_TRUE(forms().empty());

  // Signing out with nothing stored still succeeds with the same output.
  r = app({"--sign-out"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "signed out\n");
}

TEST_F(Account, SignInThroughTheBrowser) {
  const std::uint64_t exp = static_cast<std::uint64_t>(base::remote_text::now_secs()) + 3600;
  // Runs asynchronously because the app blocks, waiting for the browser callback, until the test
  // plays the browser.
  auto run = std::async(std::launch::async, [this] { return app({"--sign-in", "--check"}); });
  const std::string address = opened();
  const std::string redirect = follow_authorize(address);
  // 47421 is the first redirect port tried.
  ASSERT_THAT(redirect, ::testing::StartsWith("http://127.0.0.1:47421/callback?code="));
  {
    std::lock_guard lock(mu);
    // Checks parameter order and value lengths: 32-character state and nonce, and a 43-character
    // S256 challenge.
    EXPECT_THAT(authorize_query,
                ::testing::MatchesRegex("client_id=zarn-suite&response_type=code&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%"
                                        "3A47421%2Fcallback&scope=openid%20profile%20email%20offline_access&state=[-_A-"
                                        "Za-z0-9]{32}&nonce=[-_A-Za-z0-9]{32}&code_challenge=[-_A-Za-z0-9]{43}&code_"
                                        "challenge_method=S256"));
    // Set under the lock after the authorize request, so the scripted ID token carries the nonce
    // the app sent, and before any callback reaches the app.
    token_replies = {{200, json({{"id_token", id_token("ada@example.org", exp, nonce)},
                                 {"access_token", "at-1"},
                                 {"refresh_token", "rt-1"},
                                 {"expires_in", 3600}})
                               .dump()}};
  }
  // Strays are answered and the wait goes on.
  EXPECT_EQ(get(47421, "/favicon.ico"), page("404 Not Found", "Nothing here"));
  // A callback without state, one with the wrong state, and a POST to the right path each get a
  // 404 while the app keeps waiting.
  EXPECT_EQ(get(47421, "/callback?code=abc"), page("404 Not Found", "Nothing here"));
  EXPECT_EQ(get(47421, "/callback?code=abc&state=wrong"), page("404 Not Found", "Nothing here"));
  EXPECT_EQ(raw_http(47421, {"POST " + path_of(redirect) + " HTTP/1.1\r\n\r\n"}), page("404 Not Found", "Nothing here"));
  // A request that reaches 16,384 bytes without a blank line is judged on what has arrived.
  const std::string head = "GET /favicon.ico HTTP/1.1\r\nX-Pad: ";
  // The request is padded to exactly 16,384 bytes with no blank line; its target, /favicon.ico,
  // still decides the 404.
  EXPECT_EQ(raw_http(47421, {head + std::string(16384 - head.size(), 'a')}), page("404 Not Found", "Nothing here"));
  // A request in several pieces is read to its blank line; "%2B" in the code is a "+".
  const std::string target = "/callback?code=a%2Bb&" + redirect.substr(redirect.find("state="));
  // The target is split after 12 characters ("/callback?co"), and headers arrive separately. Only
  // the full request, with the right state and code, gets the success page.
  EXPECT_EQ(raw_http(47421, {"GET " + target.substr(0, 12), target.substr(12) + " HTTP/1.1\r\n", "Host: x\r\n\r\n"}),
            page("200 OK", "Signed in to Zarn Suite"));

  auto r = run.get();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "signed in as ada@example.org\n");
  // The fallback address is printed on stderr in case the opener shows nothing.
  EXPECT_THAT(r.err, ::testing::StartsWith("Opening Zarn ID in your browser to sign in…\nIf nothing opens, visit:\n  " +
                                           issuer.origin() + "/api/auth/oauth2/authorize?client_id=zarn-suite&"));
  ASSERT_EQ(forms().size(), 1u);
  // The exchange sends the code still percent-encoded as "a%2Bb", the same redirect_uri, and a
  // 43-character verifier.
  EXPECT_THAT(bodies()[0], ::testing::MatchesRegex("grant_type=authorization_code&code=a%2Bb&redirect_uri=http%3A%2F%"
                                                       "2F127\\.0\\.0\\.1%3A47421%2Fcallback&client_id=zarn-suite&code_"
                                                       "verifier=[-_A-Za-z0-9]{43}"));
  auto saved = auth::parse_stored(stored().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_token, "rt-1");
  // The session expiry is taken from the ID token's exp.
  EXPECT_EQ(saved->expires_at, exp);

  r = app({"--whoami"});
  EXPECT_EQ(r.out, "ada@example.org — from Keychain (client zarn-suite, id_token fresh)\n");
}

TEST_F(Account, FailedSignInsLeaveTheStoredSession) {
  // A session from an earlier sign-in that every failure below must leave byte for byte as it was.
  const auth::Session earlier{id_token("old@example.org", 100), "rt-old", 100, std::nullopt, std::nullopt};
  store(earlier);
  const auto before = stored();

  // Refused by the service.
  auto run = std::async(std::launch::async, [this] { return app({"--sign-in"}); });
  std::string redirect = follow_authorize(opened());
  std::string state = redirect.substr(redirect.find("state="));
  // The error and description carry extra encoded bytes after "access_denied" and after "User
  // cancelled". The expected message shows neither.
  EXPECT_EQ(get(47421, "/callback?" + state + "&error=access_denied%E2%80%AE&error_description=User+cancelled%1b"),
            page("400 Bad Request", "Sign-in did not finish"));
  auto r = run.get();
  EXPECT_EQ(r.code, 1);
  // The browser gets a 400 page and the run ends with the service's error and description.
  EXPECT_THAT(r.err, ::testing::EndsWith("\n--sign-in failed: Zarn ID refused the sign-in — access_denied: User cancelled\n"));

  // The exchange fails: the browser hears so, nothing is stored.
  world.clear_calls();
  run = std::async(std::launch::async, [this] { return app({"--sign-in"}); });
  redirect = follow_authorize(opened());
  {
    std::lock_guard lock(mu);
    code_challenge = s256("x");  // any verifier other than the app's fails
  }
  // The app's verifier no longer matches, so the exchange gets 400 and the browser is sent the
  // failure page.
  EXPECT_EQ(get(47421, path_of(redirect)), page("400 Bad Request", "Sign-in did not finish"));
  r = run.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("\n--sign-in failed: token exchange failed: HTTP 400: PKCE verifier does not match\n"));

  // An ID token for another sign-in (wrong nonce) is not stored either.
  world.clear_calls();
  // A fresh-looking token whose nonce, "other", is not the one this sign-in sent.
  script({{200, json({{"id_token", id_token("eve@example.org", 1u << 31, "other")}}).dump()}});
  run = std::async(std::launch::async, [this] { return app({"--sign-in"}); });
  redirect = follow_authorize(opened());
  EXPECT_EQ(get(47421, path_of(redirect)), page("400 Bad Request", "Sign-in did not finish"));
  r = run.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("--sign-in failed: "));
  // After all three failures the stored session is unchanged.
  EXPECT_EQ(stored(), before);
}

TEST_F(Account, RedirectPortFallsBackAndBothTakenFails) {
  {
    // The taker lives only in this block, so 47421 is free again afterwards.
    PortTaker first(47421);
    auto run = std::async(std::launch::async, [this] { return app({"--sign-in"}); });
    const std::string address = opened();
    // With 47421 held, the redirect_uri names 47422.
    EXPECT_THAT(address, ::testing::HasSubstr("&redirect_uri=http%3A%2F%2F127.0.0.1%3A47422%2Fcallback&"));
    const std::string redirect = follow_authorize(address);
    EXPECT_EQ(port_of(redirect), 47422);
    const std::string state = redirect.substr(redirect.find("state="));
    // An empty code is treated as a refusal by the service.
    EXPECT_EQ(get(47422, "/callback?" + state + "&code="), page("400 Bad Request", "Sign-in did not finish"));
    auto r = run.get();
    EXPECT_THAT(r.err, ::testing::EndsWith(
                           "--sign-in failed: Zarn ID refused the sign-in — Zarn ID came back without an authorization code\n"));
  }
  // With both ports taken, the app fails before opening the browser and names the ports and the
  // last bind error.
  PortTaker first(47421), second(47422);
  world.clear_calls();
  auto r = app({"--sign-in"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "--sign-in failed: could not listen for the sign-in redirect on any of [47421, 47422] (127.0.0.1:47422: "
            "Address already in use); quit whatever is using those ports and try again\n");
  EXPECT_TRUE(world.calls("open").empty());
}

// The page commands, in this process on the fake shell (its one secret-store connection goes to
// this test's keyring, so this is the only in-process test).
TEST_F(Account, PageCommandsAnswerWithTheStatus) {
  // Copies the fixture's environment into this process, since the shell runs here rather than as a
  // child.
  for (const auto& [key, value] : env()) setenv(key.c_str(), value->c_str(), 1);
  namespace zl = lib;
  platform::shell::Builder b = zl::app_builder();
  platform::shell::FakeApp shell(std::move(b), *zl::build_context());
  // Invokes a command with an empty object and drains the fake shell until the answer is done.
  auto call = [&](const char* command) {
    auto answer = shell.invoke(command, platform::shell::Json::object());
    EXPECT_TRUE(shell.drain_until([&] { return answer->done; }));
    return answer;
  };
  const std::string signed_out =
      R"({"signed_in":false,"email":null,"name":null,"id_token_fresh":false,"client_id":"zarn-suite"})";

  // A refresh that fails for a passing reason still shows the stored user.
  store({id_token("ada@example.org", 100), "rt-1", 100, std::nullopt, std::nullopt});
  // A passing 503 on refresh still reports the stored user, with id_token_fresh false because the
  // token expired long ago.
  script({{503, "{}"}});
  auto a = call("auth_status_cmd");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->text,
            R"({"signed_in":true,"email":"ada@example.org","name":"Ada","id_token_fresh":false,"client_id":"zarn-suite"})");
  a = call("sign_out_cmd");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->text, signed_out);
  EXPECT_FALSE(stored());
  a = call("auth_status_cmd");
  EXPECT_EQ(a->text, signed_out);

  // A sign-in holds the busy guard while it waits for the browser.
  auto pending = shell.invoke("sign_in_cmd", platform::shell::Json::object());
  const std::string redirect = follow_authorize(opened());
  // The busy counter holds exactly one guard during the wait.
  EXPECT_EQ(zl::BUSY.load(), 1u);
  {
    std::lock_guard lock(mu);
    // The name comes from id_token(), which always sets "Ada", so the new user shows that name.
    token_replies = {{200, json({{"id_token", id_token("bea@example.org", 1u << 31, nonce)}, {"access_token", "at"}}).dump()}};
  }
  EXPECT_EQ(get(47421, path_of(redirect)), page("200 OK", "Signed in to Zarn Suite"));
  ASSERT_TRUE(shell.drain_until([&] { return pending->done; }));
  EXPECT_TRUE(pending->ok) << pending->text;
  EXPECT_EQ(pending->text,
            R"({"signed_in":true,"email":"bea@example.org","name":"Ada","id_token_fresh":true,"client_id":"zarn-suite"})");
  // The guard is released once the sign-in answers.
  EXPECT_EQ(zl::BUSY.load(), 0u);
}

// Every captured stream of a run, checked for every secret of the test.
void expect_no_secret(const zt::RunResult& r, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in " << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
  }
}

// Two launcher processes refresh at once against an issuer that rotates refresh tokens and
// refuses a spent one: one refresh between them, and the user stays signed in.
TEST_F(Account, TwoProcessesRefreshingShareOneRotation) {
  const std::uint64_t now = static_cast<std::uint64_t>(base::remote_text::now_secs());
  const std::string idt = id_token("ada@example.org", now + 7200);
  // The access token is due in 10 seconds, so both processes want to refresh at once.
  store({idt, "rt-secret-1", now + 7200, "at-secret-0", now + 10});
  std::string live = "rt-secret-1";
  int rotations = 0;
  // A rotating issuer: only the current refresh token is accepted, each use replaces it, and a
  // spent one gets invalid_grant.
  hook([&](const httplib::Request& req, httplib::Response& res) {
    bool fresh = false;
    std::string next;
    {
      std::lock_guard lock(mu);
      // The check and the rotation happen under the same lock, so two requests with the same token
      // cannot both pass.
      fresh = req.get_param_value("refresh_token") == live;
      // The first rotation turns "rt-secret-1" into "rt-secret-2".
      if (fresh) live = next = "rt-secret-" + std::to_string(2 + rotations++);
    }
    if (!fresh) {
      res.status = 400;
      return res.set_content(R"({"error":"invalid_grant"})", "application/json");
    }
    // Sleeps outside the lock, so the second process's attempt, if any, lands while the first
    // rotation is still in flight.
    std::this_thread::sleep_for(1s);  // the other process asks meanwhile
    res.set_content(json({{"access_token", "at-secret-" + next}, {"refresh_token", next}, {"expires_in", 3600}}).dump(),
                    "application/json");
  });
  auto a = std::async(std::launch::async, [this] { return app({"--whoami"}); });
  auto b = std::async(std::launch::async, [this] { return app({"--whoami"}); });
  const auto ra = a.get(), rb = b.get();
  for (const auto* r : {&ra, &rb}) {
    EXPECT_EQ(r->code, 0) << r->err;
    EXPECT_EQ(r->out, "ada@example.org — from Keychain (client zarn-suite, id_token fresh)\n");
    expect_no_secret(*r, {"rt-secret-", "at-secret-"});
  }
  // Only one token request reached the issuer: the second process did not send its own.
  EXPECT_EQ(forms().size(), 1u);
  const auto saved = auth::parse_stored(stored().value_or(""));
  ASSERT_TRUE(saved);
  // live and rotations are written by the hook under mu, so they are read under it too.
  std::lock_guard lock(mu);
  EXPECT_EQ(rotations, 1);
  // The store holds the rotated refresh token, so the user stays signed in.
  EXPECT_EQ(saved->refresh_token, live);
}

// Token endpoint answers that must neither end the session wrongly nor show a secret.
TEST_F(Account, HostileTokenAnswersToARefresh) {
  // A second origin that would hand out a token; the test checks that no request ever reaches it.
  zt::LoopbackServer elsewhere{-1, true};
  std::atomic<int> elsewhere_hits{0};
  elsewhere.raw().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.set_content(R"({"access_token":"at-stolen","expires_in":3600})", "application/json");
  });
  const auto elsewhere_serving = elsewhere.start();
  // 100,000 nested arrays, which the app must refuse as a reply that is not JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::string err;
    bool kept;
  } cases[] = {
      {[](const httplib::Request& req, httplib::Response& res) {
         res.status = 400;
         // The description echoes the sent refresh token. The expected message shows "…" in its
         // place, and the session is removed as a refusal.
         res.set_content(json({{"error_description", "refresh token " + req.get_param_value("refresh_token") +
                                                         " is revoked"}}).dump(),
                         "application/json");
       },
       "--whoami failed: the Zarn ID session has ended (HTTP 400: refresh token \u2026 is revoked) — sign in from Zarn "
       "Suite again\n",
       false},
      {[](const httplib::Request&, httplib::Response& res) {
         // An access token containing CR LF and a header line is rejected, and the session kept.
         res.set_content(R"({"access_token":"at-secret\r\nX-Injected: 1","expires_in":600})", "application/json");
       },
       "--whoami failed: could not refresh the Zarn ID session: Zarn ID sent a token this app cannot use\n", true},
      {[](const httplib::Request&, httplib::Response& res) {
         // An empty access token is rejected the same way.
         res.set_content(R"({"access_token":"","expires_in":600})", "application/json");
       },
       "--whoami failed: could not refresh the Zarn ID session: Zarn ID sent a token this app cannot use\n", true},
      {[&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); },
       "--whoami failed: could not refresh the Zarn ID session: Zarn ID sent a reply that is not JSON\n", true},
      {[&](const httplib::Request&, httplib::Response& res) {
         res.status = 307;  // the refresh token must not travel to another address
         res.set_header("Location", elsewhere.origin() + "/api/auth/oauth2/token");
       },
       "--whoami failed: could not refresh the Zarn ID session: refusing a redirect to another address\n", true},
  };
  const std::uint64_t now = static_cast<std::uint64_t>(base::remote_text::now_secs());
  const auth::Session due{id_token("ada@example.org", now + 7200), "rt-secret-1", now + 7200, "at-secret-0", now + 10};
  // Each case starts from the same due session and a new hook. The runs must fail, show no secret,
  // and keep or remove the session as the case says.
  for (auto& c : cases) {
    store(due);
    hook(c.answer);
    const auto r = app({"--whoami"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    expect_no_secret(r, {"rt-secret-1", "at-secret", "X-Injected"});
    EXPECT_EQ(stored().has_value(), c.kept) << c.err;
    if (c.kept) {
      // A kept session must be unchanged, not partly overwritten.
      EXPECT_EQ(auth::parse_stored(stored().value_or("")), due);
    }
  }
  // No case's redirect was followed to the other origin.
  EXPECT_EQ(elsewhere_hits.load(), 0);

  // A redirect within the issuer's own origin is followed, the form resent.
  store(due);
  // The target of a same-origin redirect, echoing the body it received.
  issuer.post("/moved/token", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json({{"access_token", "at-secret-2"}, {"expires_in", 600}, {"echo", req.body}}).dump(),
                    "application/json");
  });
  hook([](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    // A relative Location stays within the issuer's origin, so the app follows it.
    res.set_header("Location", "/moved/token");
  });
  const auto r = app({"--whoami"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The token from the moved route is stored, proving the form was resent and answered.
  EXPECT_EQ(auth::parse_stored(stored().value_or(""))->access_token, "at-secret-2");
}

// A client that sends a byte now and then: it neither stands before the browser's redirect
// nor keeps the wait open past its bound.
TEST_F(Account, SlowDripClientsDuringASignIn) {
  std::atomic<bool> stop{false};
  // Connects to 47421 and sends one byte every 200 ms until stopped, the send fails, or 8 seconds
  // pass. MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE.
  auto drip = [&stop] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47421);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const auto until = std::chrono::steady_clock::now() + 8s;
      while (!stop && std::chrono::steady_clock::now() < until) {
        if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(200ms);
      }
    }
    ::close(fd);
  };

  auto run = std::async(std::launch::async, [this] { return app({"--sign-in"}); });
  const std::string redirect = follow_authorize(opened());
  std::thread dripping(drip);
  std::this_thread::sleep_for(300ms);  // the drip is connected and being read first
  {
    std::lock_guard lock(mu);
    token_replies = {{200, json({{"id_token", id_token("ada@example.org", 1u << 31, nonce)}, {"access_token", "at"}}).dump()}};
  }
  const auto asked = std::chrono::steady_clock::now();
  // The callback succeeds while the drip is still connected.
  EXPECT_EQ(get(47421, path_of(redirect)), page("200 OK", "Signed in to Zarn Suite"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);  // long before the drip would end
  auto r = run.get();
  EXPECT_EQ(r.code, 0) << r.err;
  // Stops the drip only after the sign-in has ended.
  stop = true;
  dripping.join();

  // No redirect at all: the (shortened) bound ends the wait although a client still drips.
  stop = false;
  world.clear_calls();
  auto e = env();
  // Shortens the app's wait for the browser to 1.5 seconds.
  e["ZARN_TEST_SIGN_IN_WAIT_MS"] = "1500";
  const auto started = std::chrono::steady_clock::now();
  // Captures the environment by value because it is a local the async task outlives.
  run = std::async(std::launch::async, [this, e] { return world.app({"--sign-in"}, e); });
  (void)opened();
  dripping = std::thread(drip);
  r = run.get();
  // The run must end within 6 seconds, before the 8-second drip would stop on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("--sign-in failed: timed out waiting for the browser to finish signing in\n"));
  stop = true;
  dripping.join();
}

}  // namespace
