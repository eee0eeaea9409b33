/*
 * Turns the stored sign-in into an access token and tells a missing sign-in apart from a failure
 * that may pass. The one-argument entry points use the keychain and the current clock.
 */
#include "allowance/allowance.hpp"
#include "base/remote_text.hpp"

namespace allowance {

Token token_of(auth::TokenStore& store, std::int64_t now, const auth::RefreshOperation& refresh) {
  // A negative clock is clamped to 0 before the unsigned conversion.
  const auto session = auth::current_access_in(store, static_cast<std::uint64_t>(now < 0 ? 0 : now), refresh);
  if (session) {
    if (session->access_token) return *session->access_token;
    return std::unexpected(TokenFailure{false});
  }
  // A refresh that failed for a passing reason, or a session changed meanwhile, leaves a
  // sign-in stored.
  const auto stored = store.load();
  // A failed read or an empty store counts as signed out. Anything stored means the refresh failed
  // in a way that may pass.
  return std::unexpected(TokenFailure{!stored || !*stored});
}

Token token_of(std::int64_t now, const auth::RefreshOperation& refresh) {
  auth::KeychainStore keychain;
  return token_of(keychain, now, refresh);
}

Json allowance_live() {
  return allowance_live([] { return token_of(base::remote_text::now_secs(), auth::refresh); });
}

Json redeem_voucher(std::string_view code) {
  return redeem_voucher(code, [] { return token_of(base::remote_text::now_secs(), auth::refresh); });
}

}  // namespace allowance
