// The Zarn ID session: its stored form and Keychain item, the token endpoint with its two
// grants, ID-token claims, the refresh rule with its locks and generation counter, sign-out,
// and the status shown to the pages and the command line.
//
// Lock order: REFRESH_LOCK, then the store's StoreLock, then GUARD. Code holding GUARD never
// takes either of the others; code holding a StoreLock never takes REFRESH_LOCK.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"

namespace auth {

inline constexpr std::string_view CLIENT_ID = "zarn-suite";

struct Session {
  std::string id_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds: when the ID token expires
  std::optional<std::string> access_token;
  std::optional<std::uint64_t> access_expires_at;  // set together with access_token

  bool operator==(const Session&) const = default;
};

// The stored form: compact JSON, keys in declaration order, "refresh_token" always written
// (null when absent), the two access keys left out when absent.
std::string stored_form(const Session& session);
// A stored form read back; anything else (empty text included) is no session.
std::optional<Session> parse_stored(std::string_view text);

// A failed call of the token endpoint. `transient`: the failure may pass, keep the session.
struct RefreshError {
  bool transient = false;
  std::string message;
};

struct AuthStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool id_token_fresh = false;
  std::string client_id{CLIENT_ID};
};

// {"signed_in","email","name","id_token_fresh","client_id"}, absent texts as null.
nlohmann::ordered_json to_json(const AuthStatus& status);

// The store of the one session. Every operation reads or writes the item afresh.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::expected<std::optional<Session>, std::string> load() = 0;
  virtual std::expected<void, std::string> save(const Session& session) = 0;
  virtual std::expected<void, std::string> clear() = 0;
  // The file whose advisory lock every process sharing this store holds around a
  // refresh-and-commit, a sign-in, a sign-out and a hub cache write; none: no such lock.
  virtual std::optional<std::filesystem::path> lock_file() const { return std::nullopt; }
};

// "zarn-id.lock" in the per-user data folder.
std::filesystem::path session_lock_file();

// The Keychain item (service "studio.zarn.suite.zarn-id", account "session"). Stateless.
class KeychainStore final : public TokenStore {
 public:
  std::expected<std::optional<Session>, std::string> load() override;
  std::expected<void, std::string> save(const Session& session) override;
  std::expected<void, std::string> clear() override;
  std::optional<std::filesystem::path> lock_file() const override { return session_lock_file(); }
};

// Holds the store's cross-process lock while it lives (nothing when the store has none, or the
// lock file cannot be opened: then only the locks of this process serialise).
class StoreLock {
 public:
  explicit StoreLock(const TokenStore& store);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::optional<platform::fs::FileLock> lock_;
};

// A store held in memory, for tests. Errors can be injected per operation.
class MemoryStore final : public TokenStore {
 public:
  std::expected<std::optional<Session>, std::string> load() override;
  std::expected<void, std::string> save(const Session& session) override;
  std::expected<void, std::string> clear() override;

  std::optional<std::filesystem::path> lock_file() const override { return lock_path; }

  void put(std::optional<Session> session);
  std::optional<Session> peek() const;
  std::optional<std::string> load_error, save_error, clear_error;
  // Loads and saves tell note_presence, as the Keychain store's do.
  bool notes_presence = false;
  std::optional<std::filesystem::path> lock_path;  // a cross-process lock, for tests that share one
  int saves() const;

 private:
  mutable std::mutex mu_;
  std::optional<Session> session_;
  int saves_ = 0;
};

// Every write of the session takes GUARD (and the hub's cache writes too).
extern std::mutex GUARD;
// Held around each read-refresh-write sequence, the network request included.
extern std::mutex REFRESH_LOCK;
// Raised by 1 (acq_rel, under GUARD) after every write or removal of the session made here.
extern std::atomic<std::uint64_t> SESSION_GENERATION;

// The issuer origin: ZARN_ID_ISSUER when it begins "https://", else the built-in origin;
// trailing "/" removed.
std::string issuer();
std::string token_endpoint(std::string_view issuer);
std::string authorize_endpoint(std::string_view issuer);

// key=percent_encode(value) pairs joined with "&", in the order given.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);
// base64url without padding.
std::string b64url(std::string_view bytes);

// The payload segment of a JWT as JSON (either base64 alphabet), or none.
std::optional<nlohmann::json> jwt_claims(std::string_view token);
// The "email" claim when it is a string.
std::optional<std::string> jwt_email(std::string_view token);

// Whether a token from the service can be stored and sent: not empty, visible ASCII only.
bool usable_token(std::string_view token);

// The ID token's account: its "sub" and lower-case "email" claims, when they are strings.
struct Account {
  std::optional<std::string> subject;
  std::optional<std::string> email;
};
Account account_of(std::string_view id_token);
// Whether a stored session still names the account a view was asked for: a differing subject or
// e-mail, or a stored token naming neither, is another account.
bool same_account(const Account& stored, const Account& asked);

// POSTs a form to the token endpoint (20 s, redirects only within the endpoint's origin). Every
// message has the form's code, verifier and refresh token masked.
std::expected<nlohmann::json, RefreshError> post_form(const std::string& endpoint, const std::string& body);
// A session from a token reply, with the previous session (for a refresh) and now.
std::expected<Session, std::string> session_from_token_reply(const nlohmann::json& reply,
                                                             const std::optional<Session>& previous,
                                                             std::uint64_t now);
// Authorization-code grant with PKCE.
std::expected<Session, std::string> exchange(const std::string& code, const std::string& redirect_uri,
                                             const std::string& verifier);
// Refresh grant for the stored session.
std::expected<Session, RefreshError> refresh(const Session& session);

using RefreshOperation = std::function<std::expected<Session, RefreshError>(const Session&)>;

// The stored session with an access token valid for more than 60 s, refreshed when due; a due
// session is read again under the store's StoreLock and refreshed only when still due there.
std::expected<Session, std::string> current_access_in(TokenStore& store, std::uint64_t now,
                                                      const RefreshOperation& refresh);

AuthStatus status_of(const std::optional<Session>& session, std::uint64_t now);

// The guarded writes of the session.
struct SessionGuard {
  // Counter still at `generation`, a session loads, and its refresh token equals
  // `expected`'s. The caller holds GUARD.
  static bool unchanged(TokenStore& store, std::uint64_t generation, const Session& expected);
  // Saves `fresh` when the session is unchanged since `generation`: the counter after the
  // write, none when it changed meanwhile, or the save error. The caller holds the StoreLock.
  static std::expected<std::optional<std::uint64_t>, std::string> commit_refresh(TokenStore& store,
                                                                                 std::uint64_t generation,
                                                                                 const Session& refreshed,
                                                                                 const Session& fresh);
  // Replaces whatever is stored (Keychain store unless one is given), under the StoreLock.
  static std::expected<void, std::string> save_signed_in(const Session& session);
  static std::expected<void, std::string> save_signed_in(TokenStore& store, const Session& session);
  // Clears the item, then runs the sign-out hooks (Keychain store unless one is given), under
  // the StoreLock so that no process writes an account's cache in between.
  static std::expected<void, std::string> sign_out();
  static std::expected<void, std::string> sign_out(TokenStore& store);
  // The session has ended in this process: runs the sign-out hooks.
  static void ended();
};

// Adds a hook that runs whenever the session ends in this process: a sign-out, its removal
// after a refused refresh, or a load that finds it gone once this process has seen it. The
// layers above register theirs (an account-bound cache to drop, the pages to tell); hooks run
// in order of registration, possibly under GUARD and the StoreLock, so they take neither.
void on_sign_out(void (*drop)());
// What a load or save of the store found: once a session has been seen, a load that finds
// none means it ended elsewhere (another process signed out), and the hooks run.
void note_presence(bool present);

}  // namespace auth
