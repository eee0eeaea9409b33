/*
 * Signs in to Zarn ID through the browser with the authorization-code grant and PKCE. prepare
 * binds a loopback listener on the first free fixed port and builds the authorize address with
 * fresh state, nonce and challenge. open_browser prints and opens that address. await_redirect
 * reads many connections at once until a GET /callback with the matching state arrives, and finish
 * exchanges the code, checks the nonce and stores the session before the browser is answered. Only
 * one browser wait runs per process: g_pending lets a concurrent sign_in join it, restart the
 * shared deadline and receive the same outcome.
 */
#include "auth/sign_in.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <iostream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "zarn_config.hpp"

#include "base/remote_text.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/open_url.hpp"
#include "platform/loopback.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;
using platform::loopback::Connection;
using platform::loopback::Listener;

// Tried in order and the first that binds wins; the redirect address carries whichever port was
// bound.
constexpr std::uint16_t kPorts[] = {47421, 47422};
// The whole browser wait; every join starts it over from that moment.
constexpr auto kWait = 300s;
constexpr auto kPoll = 100ms;
constexpr auto kReadTimeout = 5s;
// At most this many bytes are read from each ready connection on each turn of the wait loop.
constexpr std::size_t kPiece = 1024;
// A buffer that reaches this size counts as complete without the blank line, so it is judged by
// its first line alone.
constexpr std::size_t kRequestMax = 16384;
// Connections read at the same time; a newer one pushes out the oldest, so clients that
// never finish their request cannot crowd out the browser's redirect.
constexpr std::size_t kMaxPending = 16;
// Cap applied separately to the service's error and to its description after masking.
constexpr std::size_t kServiceTextMax = 300;

// Every stray or unreadable request gets 404 with kNothingHere; a refusal or a failed exchange
// gets 400 with kDidNotFinish.
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kNothingHere = "Nothing here";
constexpr std::string_view kDidNotFinish = "Sign-in did not finish";
constexpr std::string_view kSignedIn = "Signed in to Zarn Suite";

// On failure the message carries only the first queued OpenSSL error; the callers ask for 24 or 32
// bytes, well inside int.
std::expected<std::string, std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected("no system randomness: " + std::string(buf));
  }
  return out;
}

// Returns the raw 32-byte digest rather than hex, which is what b64url expects for the S256
// challenge.
std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// The six C whitespace characters; no locale is consulted.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits on runs of whitespace and drops empty pieces, so "GET  /callback?x HTTP/1.1" gives three
// words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole wait for the browser; a test build may shorten it through ZARN_TEST_SIGN_IN_WAIT_MS.
std::chrono::milliseconds sign_in_wait() {
  // Only a build with a test CA file honours the override, and only for a whole decimal value from
  // 1 to 299999 ms; anything else gives the full 300 s.
  if (zarn_config::kTestCaFile[0] != '\0') {
    if (const char* v = std::getenv("ZARN_TEST_SIGN_IN_WAIT_MS")) {
      char* end = nullptr;
      const long ms = std::strtol(v, &end, 10);
      if (end != v && *end == '\0' && ms > 0 && ms < 300'000) return std::chrono::milliseconds(ms);
    }
  }
  return kWait;
}

// A connection whose request is still arriving.
struct PendingRead {
  Connection conn;
  // Collects the pieces read so far across turns of the wait loop.
  std::string buffer;
  std::chrono::steady_clock::time_point until;  // the read time-out: 5 s after the last piece
  bool failed = false;                         // a read failed
  bool closed = false;                         // the peer has closed its side
};

// The body is never waited for, because only the request line is judged.
bool request_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.size() >= kRequestMax;
}

// The outcome of one connection: keep waiting, or the redirect's code, or the refusal.
struct Handled {
  // The default, stray, means keep waiting, and every stray request that has been answered returns
  // {}.
  enum class Kind { stray, code, refused } kind = Kind::stray;
  std::string text;  // the code, or the refusal message
};

// Judges one request as read (none after a read failure), answering a stray one.
Handled handle(Connection& conn, const std::optional<std::string>& text, const std::string& state) {
  (void)conn.set_read_timeout(kReadTimeout);  // blocking again for the answer
  // A failed or timed-out read arrives without text, so it has no request line and is answered 404
  // like any stray.
  const auto line = text ? request_line(*text) : std::nullopt;
  const auto parts = line ? words(*line) : std::vector<std::string_view>{};
  // For "/callback?code=a&state=b" the path is "/callback" and the query is "code=a&state=b"; with
  // no '?', substr up to npos keeps the whole target.
  std::string_view target = parts.size() >= 2 ? parts[1] : std::string_view{};
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (parts.size() < 2 || parts[0] != "GET" || path != "/callback") {
    respond(conn, kNotFound, kNothingHere);
    return {};
  }
  const auto query = parse_redirect_query(question == std::string_view::npos ? "" : target.substr(question + 1));
  // A missing or wrong state is answered like a stray and the wait goes on, so an unrelated
  // request cannot end the sign-in.
  if (!query.state || *query.state != state) {
    respond(conn, kNotFound, kNothingHere);
    return {};
  }
  // The code is masked out of both error texts before cleaning, and no answer is sent here:
  // await_redirect sends the 400.
  if (query.error) {
    const std::string code = query.code.value_or("");
    std::string message = base::remote_text::clean(base::remote_text::masked(*query.error, {code}), kServiceTextMax);
    if (query.error_description)
      message += ": " + base::remote_text::clean(base::remote_text::masked(*query.error_description, {code}), kServiceTextMax);
    return {Handled::Kind::refused, message};
  }
  // An empty code is a refusal, not a success.
  if (query.code && !query.code->empty()) return {Handled::Kind::code, *query.code};
  return {Handled::Kind::refused, "Zarn ID came back without an authorization code"};
}

// Exchanges the code, checks the nonce and stores the session.
std::expected<Session, std::string> finish(const std::string& code, const std::string& redirect_uri,
                                           const Pkce& pkce, const std::string& nonce) {
  // The PKCE verifier proves to the endpoint that this process made the challenge sent in the
  // authorize address.
  auto session = exchange(code, redirect_uri, pkce.verifier);
  if (!session) return session;
  const auto claims = jwt_claims(session->id_token);
  const nlohmann::json* sent = nullptr;
  if (claims && claims->is_object()) {
    auto it = claims->find("nonce");
    if (it != claims->end()) sent = &*it;
  }
  // The nonce claim must be a string equal to the one sent, otherwise the session is returned as
  // an error and never stored.
  if (!sent || !sent->is_string() || sent->get<std::string>() != nonce)
    return std::unexpected(std::string("the ID token from Zarn ID does not belong to this sign-in (nonce mismatch)"));
  if (auto saved = SessionGuard::save_signed_in(*session); !saved) return std::unexpected(saved.error());
  return session;
}

}  // namespace

// 24 random bytes become exactly 32 base64url characters, since 24 is a multiple of 3 and so needs
// no padding.
std::expected<std::string, std::string> random_state() {
  auto bytes = random_bytes(24);
  if (!bytes) return std::unexpected(bytes.error());
  return b64url(*bytes);
}

// 32 bytes give a 43-character verifier; the challenge is the base64url of the SHA-256 of that
// text, matching the S256 method.
std::expected<Pkce, std::string> make_pkce() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  Pkce p;
  p.verifier = b64url(*bytes);
  p.challenge = b64url(sha256(p.verifier));
  return p;
}

// Content-Length counts the body in bytes; no-store and Connection: close keep the page from being
// cached or the socket reused.
std::string reply_bytes(std::string_view status, std::string_view heading) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Zarn Suite</title><body style=\"font:16px system-ui;margin:3em\"><h1>" +
      std::string(heading) + "</h1><p>You can close this tab and go back to Zarn Suite.</p></body>";
  return "HTTP/1.1 " + std::string(status) +
         "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

// A failed write is ignored, so the outcome of the sign-in never depends on the browser hearing
// the answer.
void respond(Connection& connection, std::string_view status, std::string_view heading) {
  (void)connection.write_all(reply_bytes(status, heading));
}

// The text up to the first LF with one trailing CR removed; text without any newline is returned
// whole.
std::optional<std::string> request_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Each value is percent-decoded, a key given without a value yields an empty string, and a
// repeated key keeps its last value.
RedirectQuery parse_redirect_query(std::string_view query) {
  RedirectQuery q;
  for (const auto& [key, raw] : base::text::query_pairs(query)) {
    const std::string value = raw ? base::unicode::percent_decode(*raw) : std::string();
    if (key == "code") q.code = value;
    else if (key == "state") q.state = value;
    else if (key == "error") q.error = value;
    else if (key == "error_description") q.error_description = value;
  }
  return q;
}

namespace {

using Clock = std::chrono::steady_clock;

// A sign-in up to the browser: the listener and what the authorize address carries.
struct Prepared {
  // Set only once a bind succeeds; sign_in resets it after the wait on every path.
  std::optional<Listener> listener;
  Pkce pkce;
  std::string state;
  std::string nonce;
  std::string redirect_uri;
  std::string authorize;
};

// The sign-in whose browser wait is under way in this process. Another sign-in meanwhile
// joins it: the browser opens once more at the same address, whose redirect still reaches
// the waiting listener, the wait starts over, and both get the one outcome.
struct Pending {
  std::string authorize;
  std::shared_future<std::expected<Session, std::string>> outcome;
  // Steady-clock ticks held in an atomic, so a joiner can push the deadline later while
  // await_redirect reads it without the mutex.
  std::atomic<Clock::rep> deadline{0};
};

// Guards g_pending only and is never held across the browser wait.
std::mutex g_pending_mutex;
std::shared_ptr<Pending> g_pending;

// Sets a full fresh wait from now rather than adding to what remains.
void restart_wait(Pending& pending) {
  pending.deadline.store((Clock::now() + sign_in_wait()).time_since_epoch().count(), std::memory_order_release);
}

Clock::time_point deadline_of(const Pending& pending) {
  return Clock::time_point(Clock::duration(pending.deadline.load(std::memory_order_acquire)));
}

// Step 6: tell the user, then open the browser.
std::expected<void, std::string> open_browser(const std::string& authorize) {
  // The address is shown before opening, so the user can still paste it when open_url fails.
  std::cerr << "Opening Zarn ID in your browser to sign in…\n"
            << "If nothing opens, visit:\n"
            << "  " << base::text::visible(authorize) << '\n'
            << std::flush;
  return platform::open_url(authorize);
}

// Steps 1–5: the listener on the first free port, PKCE, state, nonce, the authorize address.
std::expected<Prepared, std::string> prepare() {
  Prepared p;
  std::string last_failure;
  for (const std::uint16_t port : kPorts) {
    auto bound = Listener::bind(port);
    if (bound) {
      p.listener.emplace(std::move(*bound));
      break;
    }
    last_failure = "127.0.0.1:" + std::to_string(port) + ": " + bound.error();
  }
  if (!p.listener)
    return std::unexpected("could not listen for the sign-in redirect on any of [47421, 47422] (" + last_failure +
                           "); quit whatever is using those ports and try again");
  // The port is read back from the listener rather than taken from kPorts.
  auto port = p.listener->port();
  if (!port) return std::unexpected(port.error());

  auto pkce = make_pkce();
  if (!pkce) return std::unexpected(pkce.error());
  p.pkce = std::move(*pkce);
  auto state = random_state();
  if (!state) return std::unexpected(state.error());
  p.state = std::move(*state);
  auto nonce = random_state();
  if (!nonce) return std::unexpected(nonce.error());
  p.nonce = std::move(*nonce);
  p.redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  const std::vector<std::pair<std::string, std::string>> query = {
      {"client_id", std::string(CLIENT_ID)},
      {"response_type", "code"},
      {"redirect_uri", p.redirect_uri},
      {"scope", "openid profile email offline_access"},
      {"state", p.state},
      {"nonce", p.nonce},
      {"code_challenge", p.pkce.challenge},
      {"code_challenge_method", "S256"},
  };
  p.authorize = authorize_endpoint(issuer()) + "?" + form(query);
  return p;
}

// Steps 7–10: the wait for the redirect until the pending sign-in's deadline, then the
// exchange. Requests are read as their bytes arrive, several at once, and the deadline cuts
// every read: no client can hold the wait open or stand before the browser.
std::expected<Session, std::string> await_redirect(Prepared& prepared, const Pending& pending) {
  Listener& listener = *prepared.listener;
  const std::string& state = prepared.state;
  if (auto nb = listener.set_nonblocking(); !nb) return std::unexpected(nb.error());
  // Erasing from a list leaves the remaining entries in place, and new ones are only appended.
  std::list<PendingRead> pending_reads;  // Connection has no move assignment
  for (;;) {
    const auto now = Clock::now();
    // Read again on every turn, because a join may have moved the deadline later.
    const auto deadline = deadline_of(pending);
    if (now >= deadline) return std::unexpected(std::string("timed out waiting for the browser to finish signing in"));
    // Sleeps at most 100 ms, less when a read's time-out or the deadline comes sooner; ceil keeps
    // 0.4 ms from becoming a zero wait that spins.
    auto next = std::min(deadline, now + kPoll);
    std::vector<const Connection*> watched;
    for (const auto& p : pending_reads) {
      next = std::min(next, p.until);
      watched.push_back(&p.conn);
    }
    // The flags in ready->second follow the order of watched, which follows pending_reads, since
    // accepts only append after this reading pass.
    auto ready = listener.wait(watched, std::chrono::ceil<std::chrono::milliseconds>(next - now));
    if (!ready) return std::unexpected("sign-in listener failed: " + ready.error());

    std::size_t i = 0;
    for (auto& p : pending_reads) {
      if (!ready->second[i++]) continue;
      // A read error marks the entry failed, a zero count means the peer closed, a positive count
      // renews the five-second time-out, and an empty result leaves the entry unchanged.
      auto n = p.conn.try_read(p.buffer, kPiece);
      if (!n) p.failed = true;
      else if (*n && **n == 0) p.closed = true;
      else if (*n) p.until = Clock::now() + kReadTimeout;
    }
    if (ready->first) {
      // Accepts until the listener reports no more waiting connections.
      for (;;) {
        auto accepted = listener.accept();
        if (!accepted) return std::unexpected("sign-in listener failed: " + accepted.error());
        if (!*accepted) break;
        PendingRead p{std::move(**accepted), {}, Clock::now() + kReadTimeout};
        // A connection that cannot be made nonblocking is dropped without an answer.
        if (!p.conn.set_nonblocking()) continue;
        // At 16 open reads the oldest is answered 404 as if its read had failed, which makes room
        // for the newcomer.
        if (pending_reads.size() == kMaxPending) {
          (void)handle(pending_reads.front().conn, std::nullopt, state);
          pending_reads.pop_front();
        }
        pending_reads.push_back(std::move(p));
      }
    }

    // Judge every request that is complete, ended by its peer, failed or timed out.
    std::optional<Handled> outcome;
    std::optional<Connection> answering;
    // Capped at the deadline, so a read whose five seconds ran out only after the deadline is left
    // to the deadline check.
    const auto judged_at = std::min(Clock::now(), deadline_of(pending));
    // Stops at the first code or refusal; any later complete requests are left unanswered when the
    // function returns.
    for (auto it = pending_reads.begin(); it != pending_reads.end() && !outcome;) {
      const bool timed_out = !it->closed && judged_at >= it->until;
      if (!it->failed && !timed_out && !it->closed && !request_complete(it->buffer)) {
        ++it;
        continue;
      }
      // A closed peer's partial buffer is still judged, while a failed or timed-out read is not.
      const std::optional<std::string> text =
          it->failed || timed_out ? std::nullopt : std::optional<std::string>(base::unicode::lossy_utf8(it->buffer));
      Handled h = handle(it->conn, text, state);
      if (h.kind != Handled::Kind::stray) {
        outcome = std::move(h);
        // The connection is moved out before erase so the answer can be sent after the exchange.
        answering.emplace(std::move(it->conn));
      }
      it = pending_reads.erase(it);
    }
    if (!outcome) continue;
    const Handled& h = *outcome;
    Connection& conn = *answering;
    if (h.kind == Handled::Kind::refused) {
      respond(conn, kBadRequest, kDidNotFinish);
      return std::unexpected("Zarn ID refused the sign-in — " + h.text);
    }
    // 10. The browser hears of success only once the session is stored.
    listener.close();
    auto session = finish(h.text, prepared.redirect_uri, prepared.pkce, prepared.nonce);
    if (session)
      respond(conn, kOk, kSignedIn);
    else
      respond(conn, kBadRequest, kDidNotFinish);
    return session;
  }
}

// A sign-in while another waits for the browser: the browser again, then that one's outcome.
std::expected<Session, std::string> join(Pending& pending) {
  // The extended deadline also applies to the first waiter; if opening fails, only this caller
  // gets the error and the original wait continues.
  restart_wait(pending);
  if (auto opened = open_browser(pending.authorize); !opened) return std::unexpected(opened.error());
  // Blocks until the first sign_in sets the promise.
  return pending.outcome.get();
}

}  // namespace

std::expected<Session, std::string> sign_in() {
  // Held through prepare, so two callers can never both bind and wait.
  std::unique_lock lock(g_pending_mutex);
  if (g_pending) {
    // A copy of the shared_ptr keeps Pending alive after the first sign_in resets g_pending.
    const std::shared_ptr<Pending> pending = g_pending;
    lock.unlock();
    return join(*pending);
  }
  auto prepared = prepare();
  // A failed prepare returns before g_pending is set, leaving nothing for others to join.
  if (!prepared) return std::unexpected(prepared.error());
  std::promise<std::expected<Session, std::string>> promise;
  const auto pending = std::make_shared<Pending>();
  pending->authorize = prepared->authorize;
  pending->outcome = promise.get_future().share();
  restart_wait(*pending);
  g_pending = pending;
  lock.unlock();

  std::expected<Session, std::string> result = std::unexpected(std::string());
  if (auto opened = open_browser(prepared->authorize); !opened)
    result = std::unexpected(opened.error());
  else
    result = await_redirect(*prepared, *pending);
  prepared->listener.reset();  // closed on every way out
  {
    const std::lock_guard done(g_pending_mutex);
    // Cleared before the promise is set, so a sign_in that comes after the outcome starts afresh
    // instead of joining a finished wait.
    g_pending.reset();
  }
  promise.set_value(result);
  return result;
}

// Verbs are looked for anywhere in args and checked in a fixed order: sign-in, then sign-out, then
// whoami. None of them returns none, so the caller carries on, and each verb exits with 0 or 1.
std::optional<int> cli(const std::vector<std::string>& args) {
  auto has = [&](std::string_view verb) {
    for (const auto& a : args)
      if (a == verb) return true;
    return false;
  };
  auto email_of = [](const Session& s) { return jwt_email(s.id_token).value_or("(no email claim)"); };
  if (has("--sign-in")) {
    auto session = sign_in();
    if (!session) {
      std::cerr << base::text::visible("--sign-in failed: " + session.error()) << '\n' << std::flush;
      return 1;
    }
    std::cout << base::text::visible("signed in as " + email_of(*session)) << '\n' << std::flush;
    return 0;
  }
  if (has("--sign-out")) {
    auto done = SessionGuard::sign_out();
    if (!done) {
      std::cerr << base::text::visible("--sign-out failed: " + done.error()) << '\n' << std::flush;
      return 1;
    }
    std::cout << "signed out\n" << std::flush;
    return 0;
  }
  if (has("--whoami")) {
    const std::uint64_t now = static_cast<std::uint64_t>(base::remote_text::now_secs());
    KeychainStore keychain;
    // A due access token is refreshed here, so this command may write the Keychain item.
    auto session = current_access_in(keychain, now, refresh);
    if (!session) {
      std::cerr << base::text::visible("--whoami failed: " + session.error()) << '\n' << std::flush;
      return 1;
    }
    const AuthStatus st = status_of(*session, now);
    std::cout << base::text::visible(email_of(*session) + " — from Keychain (client " + st.client_id + ", id_token " +
                                     (st.id_token_fresh ? "fresh" : "expired; access token refreshed") + ")")
              << '\n'
              << std::flush;
    return 0;
  }
  return std::nullopt;
}

std::expected<AuthStatus, std::string> sign_in_cmd_body() {
  auto session = sign_in();
  if (!session) return std::unexpected(session.error());
  return status_of(*session, static_cast<std::uint64_t>(base::remote_text::now_secs()));
}

std::expected<AuthStatus, std::string> sign_out_cmd_body() {
  if (auto done = SessionGuard::sign_out(); !done) return std::unexpected(done.error());
  return status_of(std::nullopt, static_cast<std::uint64_t>(base::remote_text::now_secs()));
}

AuthStatus auth_status_cmd_body() {
  const std::uint64_t now = static_cast<std::uint64_t>(base::remote_text::now_secs());
  KeychainStore keychain;
  // When current_access_in fails, the status falls back to a plain load, and a load error counts
  // as no session.
  if (auto session = current_access_in(keychain, now, refresh)) return status_of(*session, now);
  auto stored = keychain.load();
  return status_of(stored ? *stored : std::nullopt, now);
}

}  // namespace auth
