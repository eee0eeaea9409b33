// The monthly AI allowance and voucher redemption, read from and sent to the maker's AI
// gateway with the signed-in user's access token. Neither entry point fails: every failure
// becomes a view state or a reply sentence. Every JSON object here has its keys sorted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "platform/http.hpp"

namespace allowance {

using Json = nlohmann::json;  // sorted keys

// The allowance view {"data", "state"}: state "ok" with data, else "signed_out" or "hidden".
Json allowance_live();
// The voucher reply {"message", "newBalanceCredits", "ok"} for the code as the page typed it.
Json redeem_voucher(std::string_view code);

// Why no access token could be had: `signed_out` when no sign-in is stored (or the store
// cannot be read); otherwise the failure may pass.
struct TokenFailure {
  bool signed_out = false;
};
using Token = std::expected<std::string, TokenFailure>;
using TokenSource = std::function<Token()>;

// The access token of the stored sign-in, refreshed when due; when none can be had, the
// failure is marked signed out when nothing is stored (or the store cannot be read).
Token token_of(std::int64_t now, const auth::RefreshOperation& refresh);  // Keychain store
Token token_of(auth::TokenStore& store, std::int64_t now, const auth::RefreshOperation& refresh);

// The entry points with the token taken from `token` instead of the stored sign-in.
Json allowance_live(const TokenSource& token);
Json redeem_voucher(std::string_view code, const TokenSource& token);

// The override accepted from `value` (maker's domain `domain`), or none: see gateway_base.
std::optional<std::string> allowed_base(std::string_view value, std::string_view domain);
// The gateway origin without a trailing "/": an accepted ZARN_ALLOWANCE_GATEWAY, else the
// built-in one.
std::string gateway_base();

struct GatewayReply {
  long status = 0;
  Json json;  // null when the body is empty, cut at the cap, or not JSON
  bool parsed = false;  // the whole body was JSON (its value may still be null)
};

// One gateway exchange with the bearer token (15 s overall, no proxy, no redirect followed,
// the body read through a 256 KiB cap). A transport failure is its error text with the
// token masked, cleaned; a failure while reading the body is "could not read the reply".
std::expected<GatewayReply, std::string> send(platform::http::Request request, std::string_view token,
                                              const std::optional<Json>& body);

// The member `key` of `object` as a 64-bit integer: integers as they are (saturating above),
// fractions floored (saturating at both ends); none when absent or not a number.
std::optional<std::int64_t> int_of(const Json& object, std::string_view key);
// Credits as rand text: 123456 gives R1234.56, -250 gives -R2.50.
std::string rand(std::int64_t credits);
// The display label of an app key.
std::string app_label(std::string_view key);
// The allowance view for a state word and optional data.
Json view(std::string_view state, const std::optional<Json>& data);

// The allowance view for a gateway reply to the summary request.
Json summary_view(const GatewayReply& reply);
// The voucher reply for a gateway reply to the redeem request.
Json voucher_reply(const GatewayReply& reply);
// The code as sent (trimmed, upper-cased), or none when it is empty, longer than 64
// characters, or holds white space or a control character.
std::optional<std::string> voucher_code(std::string_view typed);

}  // namespace allowance
