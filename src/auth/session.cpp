/*
 * Keeps the signed-in session: its stored JSON form, the keychain and in-memory stores, the token
 * endpoint exchanges, and the rule that refreshes a due access token. current_access_in loads the
 * session. When the token is due, it loads again under a cross-process file lock, calls the
 * refresh operation, and commits through SessionGuard. SessionGuard compares SESSION_GENERATION
 * and the stored refresh token, so a session replaced meanwhile is not overwritten. GUARD
 * serialises guarded writes, REFRESH_LOCK serialises refreshes, and each guarded save, clear or
 * commit raises the generation. note_presence and the sign-out hooks let other code drop cached
 * data when the stored session disappears.
 */
#include "auth/session.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/remote_text.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/paths.hpp"
#include "strict_json/strict.hpp"
#include "platform/http.hpp"
#include "platform/keychain.hpp"
#include "zarn_config.hpp"

namespace auth {

// Held around each SessionGuard check-then-write, so a generation or token comparison and the
// write it allows cannot interleave with another thread's write.
std::mutex GUARD;
// Held for the whole of current_access_in, so only one refresh runs at a time in this process. A
// waiting caller then loads the session the first caller stored.
std::mutex REFRESH_LOCK;
// Raised after each guarded write. A refresh records the value before contacting the issuer and
// commits only if the value has not moved.
std::atomic<std::uint64_t> SESSION_GENERATION{0};

namespace {

using Json = nlohmann::json;

constexpr const char* kService = "studio.zarn.suite.zarn-id";
constexpr const char* kAccount = "session";
constexpr const char* kLabel = "Zarn ID session";
// The length limit passed to clean for error text quoted from the issuer.
constexpr std::size_t kServiceTextMax = 300;

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  // Accepts a value stored as unsigned or as non-negative signed. Floats such as 3600.0 and
  // negatives such as -1 are refused.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Gives null for a non-object as well as for a missing key, so callers can chain lookups on any
// JSON value.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// now + "expires_in" when that is a non-negative integer, else now + 3600.
std::uint64_t expiry_from(const Json& reply, std::uint64_t now) {
  // The saturating add keeps a huge expires_in from wrapping. For example, now 1000 with no usable
  // expires_in gives 4600.
  return base::saturating_add(now, non_negative(member(reply, "expires_in")).value_or(3600));
}

// acq_rel and acquire pair this increment with generation(), so a thread that sees the new value
// also sees the store write made before it.
void raise_generation() { SESSION_GENERATION.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t generation() { return SESSION_GENERATION.load(std::memory_order_acquire); }

}  // namespace

// ---- stored form and status ----

std::string stored_form(const Session& s) {
  // ordered_json keeps the insertion order in the stored text. A missing refresh_token is written
  // as null, while missing access fields are left out.
  nlohmann::ordered_json j;
  j["id_token"] = s.id_token;
  j["refresh_token"] = strict_json::or_null(s.refresh_token);
  j["expires_at"] = s.expires_at;
  if (s.access_token) j["access_token"] = *s.access_token;
  if (s.access_expires_at) j["access_expires_at"] = *s.access_expires_at;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// id_token and expires_at are required. An optional field that is present, not null and of the
// wrong type rejects the whole record rather than being dropped.
std::optional<Session> parse_stored(std::string_view text) {
  const Json j = strict_json::parse_bounded(text);
  if (!j.is_object()) return std::nullopt;
  Session s;
  const Json* id = member(j, "id_token");
  if (!id || !id->is_string()) return std::nullopt;
  s.id_token = id->get<std::string>();
  const Json* exp = member(j, "expires_at");
  auto expires = non_negative(exp);
  if (!expires) return std::nullopt;
  s.expires_at = *expires;
  // The optional ones: missing, null, or their type.
  for (auto [key, slot] : {std::pair{"refresh_token", &s.refresh_token}, std::pair{"access_token", &s.access_token}}) {
    const Json* v = member(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *slot = v->get<std::string>();
  }
  if (const Json* v = member(j, "access_expires_at"); v && !v->is_null()) {
    auto at = non_negative(v);
    if (!at) return std::nullopt;
    s.access_expires_at = *at;
  }
  return s;
}

// The keys keep this order in the output because ordered_json is used. Absent email or name become
// null.
nlohmann::ordered_json to_json(const AuthStatus& st) {
  nlohmann::ordered_json j;
  j["signed_in"] = st.signed_in;
  j["email"] = strict_json::or_null(st.email);
  j["name"] = strict_json::or_null(st.name);
  j["id_token_fresh"] = st.id_token_fresh;
  j["client_id"] = st.client_id;
  return j;
}

AuthStatus status_of(const std::optional<Session>& session, std::uint64_t now) {
  AuthStatus st;
  if (!session) return st;
  st.signed_in = true;
  // Email and name come from the id token's payload claims when they decode. Otherwise they stay
  // absent.
  if (auto claims = jwt_claims(session->id_token)) {
    st.email = string_member(*claims, "email");
    st.name = string_member(*claims, "name");
  }
  // Fresh means more than 60 s left. With now 1000, expires_at 1061 is fresh and 1060 is not.
  st.id_token_fresh = base::saturating_add(now, 60) < session->expires_at;
  return st;
}

// ---- stores ----

std::expected<std::optional<Session>, std::string> KeychainStore::load() {
  auto data = platform::keychain::find(kService, kAccount);
  if (!data) return std::unexpected("Keychain read failed: " + data.error());
  // A keychain item that does not parse reads as no session, not as an error.
  std::optional<Session> session = *data ? parse_stored(**data) : std::nullopt;
  // Reporting presence on each load lets note_presence run the sign-out hooks once the item is
  // gone.
  note_presence(session.has_value());
  return session;
}

std::expected<void, std::string> KeychainStore::save(const Session& session) {
  auto r = platform::keychain::store(kService, kAccount, kLabel, stored_form(session));
  if (!r) return std::unexpected("Keychain write failed: " + r.error());
  note_presence(true);
  return {};
}

std::expected<void, std::string> KeychainStore::clear() {
  // Clearing does not report presence. sign_out and the refresh path call ended themselves.
  auto r = platform::keychain::remove(kService, kAccount);
  if (!r) return std::unexpected("Keychain delete failed: " + r.error());
  return {};
}

std::filesystem::path session_lock_file() { return platform::cache_dir() / "zarn-id.lock"; }

// With no lock file, or a lock that cannot be acquired, the StoreLock stays empty and the caller
// goes on without the cross-process lock.
StoreLock::StoreLock(const TokenStore& store) {
  if (const auto path = store.lock_file()) {
    if (auto held = platform::fs::FileLock::acquire(*path)) lock_.emplace(std::move(*held));
  }
}

std::expected<std::optional<Session>, std::string> MemoryStore::load() {
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    // The optional error fields make each operation fail on demand. Presence is reported after the
    // mutex is released, so hooks never run while it is held.
    if (load_error) return std::unexpected(*load_error);
    session = session_;
  }
  if (notes_presence) note_presence(session.has_value());
  return session;
}

std::expected<void, std::string> MemoryStore::save(const Session& session) {
  {
    std::lock_guard lock(mu_);
    if (save_error) return std::unexpected(*save_error);
    session_ = session;
    // Only successful saves are counted, which saves() then reports.
    ++saves_;
  }
  if (notes_presence) note_presence(true);
  return {};
}

std::expected<void, std::string> MemoryStore::clear() {
  std::lock_guard lock(mu_);
  if (clear_error) return std::unexpected(*clear_error);
  session_.reset();
  return {};
}

// put replaces the session without counting a save or reporting presence.
void MemoryStore::put(std::optional<Session> session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

std::optional<Session> MemoryStore::peek() const {
  std::lock_guard lock(mu_);
  return session_;
}

int MemoryStore::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

// ---- endpoints and encodings ----

std::string issuer() {
  std::string chosen = zarn_config::kIdOrigin;
  if (const char* env = std::getenv("ZARN_ID_ISSUER")) {
    std::string_view v(env);
    if (base::text::is_valid_utf8(v) && v.starts_with("https://")) chosen = v;
  }
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

std::string token_endpoint(std::string_view issuer) { return std::string(issuer) + "/api/auth/oauth2/token"; }

std::string authorize_endpoint(std::string_view issuer) {
  return std::string(issuer) + "/api/auth/oauth2/authorize";
}

// Keys go out as given and only values are percent-encoded, so keys must already be form-safe.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += base::unicode::percent_encode(value);
  }
  return out;
}

// Unpadded base64url: each 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3.
// For example, "M" gives "TQ" and "Ma" gives "TWE".
std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // (4n + 2) / 3 is exactly the unpadded length. For example, 5 bytes reserve 7.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<nlohmann::json> jwt_claims(std::string_view token) {
  // Takes the segment after the first dot, up to the next dot if there is one. A token with no dot
  // has no claims.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  const auto bytes = base::text::base64_decode(payload);
  if (!bytes) return std::nullopt;
  Json j = strict_json::parse_bounded(*bytes);
  // Any JSON value is returned, not only objects. Callers read fields through member, which gives
  // null for a non-object.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string> jwt_email(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  return string_member(*claims, "email");
}

// Only visible ASCII 0x21–0x7E is allowed. Bytes of 0x80 and above are negative as a signed char,
// so they fail the lower bound too. Empty is unusable.
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

Account account_of(std::string_view id_token) {
  Account a;
  if (auto claims = jwt_claims(id_token)) {
    a.subject = string_member(*claims, "sub");
    if (auto email = string_member(*claims, "email")) {
      // The email is ASCII-lowercased, so letter case in the claim does not make one account look
      // like two.
      for (auto& c : *email)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      a.email = std::move(email);
    }
  }
  return a;
}

// Each identifier present on both sides must match, and at least one must be present on both.
// Matching subjects where one side has no email count as the same account. Two accounts that share
// no identifier do not.
bool same_account(const Account& stored, const Account& asked) {
  const bool subjects = stored.subject && asked.subject;
  const bool emails = stored.email && asked.email;
  if (subjects && *stored.subject != *asked.subject) return false;
  if (emails && *stored.email != *asked.email) return false;
  return subjects || emails;
}

// ---- token endpoint ----

namespace {

// The values of the form's credentials: the code, the verifier and the refresh token.
std::vector<std::string> form_secrets(std::string_view body) {
  // The values are percent-decoded, so without_secrets masks the raw credentials, not their
  // encoded form.
  std::vector<std::string> out;
  for (const auto& [key, value] : base::text::query_pairs(body))
    if (value && (key == "code" || key == "code_verifier" || key == "refresh_token"))
      out.push_back(base::unicode::percent_decode(*value));
  return out;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) text = base::remote_text::masked(std::move(text), {secret});
  return text;
}

}  // namespace

std::expected<nlohmann::json, RefreshError> post_form(const std::string& endpoint, const std::string& body) {
  const auto secrets = form_secrets(body);
  platform::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = body;
  // Same-origin redirects are still followed, unlike the gateway exchange, which follows none.
  req.redirects = platform::http::Redirects::same_origin;  // the form's credentials stay with the issuer
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(20);
  options.max_body = 1024 * 1024;
  auto reply = platform::http::request(req, options);
  // A transport failure is always transient, and every credential of this form is masked in its
  // text.
  if (!reply) return std::unexpected(RefreshError{true, without_secrets(reply.error().message, secrets)});
  // The reader's own error text may quote the body, which can hold tokens: fixed reasons only.
  Json parsed = reply->truncated ? Json(Json::value_t::discarded) : strict_json::parse_bounded(reply->body);
  const long status = reply->status;
  // Any status below 400 counts as success and must carry a JSON body. A truncated body counts as
  // not JSON.
  if (status < 400) {
    if (parsed.is_discarded()) return std::unexpected(RefreshError{true, "Zarn ID sent a reply that is not JSON"});
    return parsed;
  }
  std::string message = "Zarn ID refused";
  // error_description is preferred over error. The first key present ends the search even when it
  // is not a string, which leaves the generic "refused" text.
  for (const char* key : {"error_description", "error"}) {
    if (const Json* v = member(parsed, key)) {
      if (v->is_string()) message = base::remote_text::clean(without_secrets(v->get<std::string>(), secrets), kServiceTextMax);
      break;
    }
  }
  // 408 and 429 say "busy, come back later": the session must survive them like a 5xx.
  const bool transient = status >= 500 || status == 408 || status == 429;
  // A 4xx other than 408 or 429 is permanent. In refresh, that ends the stored session.
  return std::unexpected(RefreshError{transient, "HTTP " + std::to_string(status) + ": " + message});
}

namespace {

constexpr const char* kUnusableToken = "Zarn ID sent a token this app cannot use";

// A token of the reply that is empty or holds a character outside visible ASCII.
bool has_unusable_token(const Json& reply) {
  // Only string members are checked. A non-string token member is skipped here and later read as
  // absent.
  for (const char* key : {"id_token", "access_token", "refresh_token"}) {
    if (auto token = string_member(reply, key); token && !usable_token(*token)) return true;
  }
  return false;
}

}  // namespace

std::expected<Session, std::string> session_from_token_reply(const nlohmann::json& reply,
                                                             const std::optional<Session>& previous,
                                                             std::uint64_t now) {
  if (has_unusable_token(reply)) return std::unexpected(std::string(kUnusableToken));
  Session s;
  s.access_token = string_member(reply, "access_token");
  // The access expiry comes from expires_in, or an hour from now when that is missing.
  if (s.access_token) s.access_expires_at = expiry_from(reply, now);
  const auto reply_refresh = string_member(reply, "refresh_token");
  if (auto id = string_member(reply, "id_token")) {
    s.id_token = *id;
    std::optional<std::uint64_t> exp;
    if (auto claims = jwt_claims(*id)) exp = non_negative(member(*claims, "exp"));
    // The id token's exp claim sets expires_at. When exp is missing, expires_in or an hour is used
    // instead.
    s.expires_at = exp ? *exp : expiry_from(reply, now);
    // A reply without a refresh token keeps the previous one, so the next refresh still has a
    // token to send.
    s.refresh_token = reply_refresh ? reply_refresh : (previous ? previous->refresh_token : std::nullopt);
    return s;
  }
  // A reply without an id token is accepted only as a refresh of an earlier session that now has
  // an access token. It keeps that session's id token and expiry.
  if (previous && s.access_token) {
    s.id_token = previous->id_token;
    s.expires_at = previous->expires_at;
    s.refresh_token = reply_refresh ? reply_refresh : previous->refresh_token;
    return s;
  }
  return std::unexpected(std::string("Zarn ID returned no id_token"));
}

std::expected<Session, std::string> exchange(const std::string& code, const std::string& redirect_uri,
                                             const std::string& verifier) {
  const std::string body = form({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect_uri},
                                 {"client_id", std::string(CLIENT_ID)},
                                 {"code_verifier", verifier}});
  auto reply = post_form(token_endpoint(issuer()), body);
  if (!reply) return std::unexpected("token exchange failed: " + reply.error().message);
  // There is no previous session at sign-in, so the reply must carry an id token.
  return session_from_token_reply(*reply, std::nullopt, static_cast<std::uint64_t>(base::remote_text::now_secs()));
}

std::expected<Session, RefreshError> refresh(const Session& session) {
  // A missing refresh token is permanent (transient false), so current_access_in clears the stored
  // session.
  if (!session.refresh_token) return std::unexpected(RefreshError{false, "no refresh token"});
  const std::string body = form(
      {{"grant_type", "refresh_token"}, {"refresh_token", *session.refresh_token}, {"client_id", std::string(CLIENT_ID)}});
  auto reply = post_form(token_endpoint(issuer()), body);
  if (!reply) return std::unexpected(reply.error());
  // A garbled reply says nothing about the session: keep it and try again later.
  if (has_unusable_token(*reply)) return std::unexpected(RefreshError{true, kUnusableToken});
  auto s = session_from_token_reply(*reply, session, static_cast<std::uint64_t>(base::remote_text::now_secs()));
  // A reply that yields no session is permanent and ends the session, unlike the unusable-token
  // case above.
  if (!s) return std::unexpected(RefreshError{false, s.error()});
  return *s;
}

// ---- the refresh rule and the guarded writes ----

std::expected<Session, std::string> current_access_in(TokenStore& store, std::uint64_t now,
                                                      const RefreshOperation& refresh_op) {
  std::lock_guard refresh_lock(REFRESH_LOCK);
  const auto usable = [now](const Session& s) {
    // A token is usable only with more than 60 s left. With now 1000, access_expires_at must be
    // above 1060.
    return s.access_token && s.access_expires_at && base::saturating_add(now, 60) < *s.access_expires_at;
  };
  const auto load = [&store]() -> std::expected<Session, std::string> {
    auto loaded = store.load();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(std::string("not signed in to Zarn ID on this computer — sign in from Zarn Suite"));
    return std::move(**loaded);
  };
  // The fast path returns a load error or a still-usable session without taking the file lock.
  if (auto first = load(); !first || usable(*first)) return first;

  // Due: read again under the lock that other processes refresh under, so a refresh token that
  // one of them has spent meanwhile is never sent (its successor is stored by now).
  const StoreLock shared(store);
  // The generation is read before the second load, so any guarded write after this point makes the
  // later comparison fail.
  const std::uint64_t g = generation();
  auto loaded = load();
  if (!loaded || usable(*loaded)) return loaded;
  const Session session = std::move(*loaded);

  // The refresh operation is called with the file lock still held, so other processes wait instead
  // of sending the same refresh token.
  auto fresh = refresh_op(session);
  if (!fresh) {
    // A transient failure leaves the store untouched, so a later call retries.
    if (fresh.error().transient)
      return std::unexpected("could not refresh the Zarn ID session: " + fresh.error().message);
    {
      std::lock_guard guard(GUARD);
      // The store is cleared and the hooks run only if nothing replaced the session meanwhile. The
      // error is returned either way.
      if (SessionGuard::unchanged(store, g, session)) {
        (void)store.clear();
        raise_generation();
        SessionGuard::ended();
      }
    }
    return std::unexpected("the Zarn ID session has ended (" + fresh.error().message +
                           ") — sign in from Zarn Suite again");
  }
  // An empty result means another write happened after g was read. The fresh session is then not
  // returned.
  auto committed = SessionGuard::commit_refresh(store, g, session, *fresh);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) return std::unexpected(std::string("the Zarn ID session changed while it was being refreshed"));
  return std::move(*fresh);
}

// Both the generation and the stored refresh token must match. The token comparison catches a
// write by another process, which does not move this process's counter.
bool SessionGuard::unchanged(TokenStore& store, std::uint64_t gen, const Session& expected) {
  if (generation() != gen) return false;
  auto loaded = store.load();
  if (!loaded || !*loaded) return false;
  return (*loaded)->refresh_token == expected.refresh_token;
}

std::expected<std::optional<std::uint64_t>, std::string> SessionGuard::commit_refresh(TokenStore& store,
                                                                                      std::uint64_t gen,
                                                                                      const Session& refreshed,
                                                                                      const Session& fresh) {
  std::lock_guard guard(GUARD);
  // A changed session yields an empty optional, not an error, and nothing is saved.
  if (!unchanged(store, gen, refreshed)) return std::optional<std::uint64_t>();
  if (auto saved = store.save(fresh); !saved) return std::unexpected(saved.error());
  // The result is the generation after this commit.
  return SESSION_GENERATION.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::expected<void, std::string> SessionGuard::save_signed_in(TokenStore& store, const Session& session) {
  // The file lock is taken before GUARD, in the same order as in current_access_in.
  const StoreLock shared(store);
  std::lock_guard guard(GUARD);
  if (auto saved = store.save(session); !saved) return saved;
  raise_generation();
  return {};
}

std::expected<void, std::string> SessionGuard::save_signed_in(const Session& session) {
  KeychainStore keychain;
  return save_signed_in(keychain, session);
}

namespace {

// Callbacks run when a stored session ends, each guarded by its own mutex.
struct SignOutHooks {
  std::mutex mutex;
  std::vector<void (*)()> list;
};

SignOutHooks& sign_out_hooks() {
  // A function-local static, so a hook registered during static initialisation finds the list
  // already built.
  static SignOutHooks hooks;
  return hooks;
}

std::vector<void (*)()> sign_out_hook_list() {
  auto& hooks = sign_out_hooks();
  std::lock_guard lock(hooks.mutex);
  // Returns a copy, so hooks run without the mutex held and may register further hooks.
  return hooks.list;
}

// Whether this process has seen a stored session since it last ended.
std::atomic<bool> g_session_seen{false};

}  // namespace

// Hooks are never removed, and a hook registered twice runs twice.
void on_sign_out(void (*drop)()) {
  auto& hooks = sign_out_hooks();
  std::lock_guard lock(hooks.mutex);
  hooks.list.push_back(drop);
}

// The refresh and sign-out paths call this with GUARD held, so a hook must not call anything that
// takes GUARD.
void SessionGuard::ended() {
  g_session_seen.store(false, std::memory_order_release);
  for (const auto drop : sign_out_hook_list()) drop();
}

void note_presence(bool present) {
  if (present)
    g_session_seen.store(true, std::memory_order_release);
  else if (g_session_seen.exchange(false, std::memory_order_acq_rel))
    SessionGuard::ended();
}

std::expected<void, std::string> SessionGuard::sign_out(TokenStore& store) {
  // Under the shared lock, so no process writes the cache between the clear and the removal.
  const StoreLock shared(store);
  std::lock_guard guard(GUARD);
  // If clearing fails, the generation and the hooks are left as they are.
  if (auto cleared = store.clear(); !cleared) return cleared;
  raise_generation();
  ended();
  return {};
}

// Signs out of the keychain store, taking the same locks as the store-taking overload.
std::expected<void, std::string> SessionGuard::sign_out() {
  KeychainStore keychain;
  return sign_out(keychain);
}

}  // namespace auth
