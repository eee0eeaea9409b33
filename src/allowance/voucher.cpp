/*
 * Checks a typed voucher code, posts it to the gateway's redeem endpoint, and turns the answer
 * into the page's {message, newBalanceCredits, ok} reply. redeem_voucher runs the steps in a fixed
 * order: code, token, request, then voucher_reply. Each failure maps to a fixed sentence.
 * voucher_reply reads the gateway JSON through amount and error_code, which accept any JSON shape
 * and yield none when a value does not fit.
 */
#include <cmath>
#include <cstdint>

#include "allowance/allowance.hpp"
#include "allowance/detail.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace allowance {
namespace {

Json failed(std::string_view message) { return Json{{"message", message}, {"ok", false}}; }

// A number the gateway sent as an amount: 0 or more, finite and within 64-bit credits, floored
// to whole credits. A larger one is no amount, never the largest one.
std::optional<std::int64_t> amount(const Json& answer, std::string_view key) {
  // member gives null for an absent key or a non-object answer, so a null, array or string answer
  // has no amount.
  const Json* v = member(answer, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    // Unsigned values above INT64_MAX are refused here, not clamped by whole.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  } else if (v->is_number_integer()) {
    if (v->get<std::int64_t>() < 0) return std::nullopt;
  } else {
    const double d = v->get<double>();
    // The !(d >= 0) form also rejects NaN. 2^63 is the first double past INT64_MAX, so 12.9 passes
    // and floors to 12, while 1e19 is refused.
    if (!(d >= 0) || !std::isfinite(d) || d >= 9223372036854775808.0) return std::nullopt;  // 2^63
  }
  return whole(*v);
}

// The first string among error.code, error and code.
std::optional<std::string> error_code(const Json& answer) {
  // Precedence: a string code inside an error object wins over a string error, which wins over a
  // top-level code. For example, {"error":{"code":"expired"},"code":"x"} yields "expired".
  const Json* error = member(answer, "error");
  if (error) {
    if (const Json* code = member(*error, "code"); code && code->is_string()) return code->get<std::string>();
    if (error->is_string()) return error->get<std::string>();
  }
  if (const Json* code = member(answer, "code"); code && code->is_string()) return code->get<std::string>();
  return std::nullopt;
}

// Unknown codes give null, so voucher_reply goes on to the status-based sentences.
const char* code_message(const std::string& code) {
  if (code == "expired") return "This voucher has expired.";
  if (code == "revoked") return "This voucher is no longer active.";
  if (code == "invalid_code" || code == "not_found") return "That voucher code isn't valid.";
  if (code == "max_redemptions") return "This voucher has been fully redeemed.";
  if (code == "already_redeemed") return "You've already redeemed this voucher.";
  return nullptr;
}

}  // namespace

std::optional<std::string> voucher_code(std::string_view typed) {
  if (!base::text::is_valid_utf8(typed)) return std::nullopt;
  // Trimming comes before upper-casing and checking, so "  ab-12 " is sent as "AB-12". White space
  // inside the code still rejects it.
  std::string code = base::unicode::upper(base::text::trim_unicode(typed));
  // The 64 limit counts scalar values of the upper-cased text, not bytes.
  if (code.empty() || scalar_count(code) > 64 || has_space_or_control(code)) return std::nullopt;
  return code;
}

Json voucher_reply(const GatewayReply& reply) {
  const Json& answer = reply.json;
  // Full success needs all of these: a 2xx status, "ok": true, and both amounts valid.
  const bool success = reply.status >= 200 && reply.status <= 299;
  const Json* ok = member(answer, "ok");
  const bool ok_true = ok && ok->is_boolean() && ok->get<bool>();
  const bool ok_false = ok && ok->is_boolean() && !ok->get<bool>();
  if (success && ok_true) {
    const auto added = amount(answer, "amountCredits");
    const auto balance = amount(answer, "newBalanceCredits");
    if (added && balance) {
      return Json{{"message", "Added " + rand(*added) + ". New balance " + rand(*balance) + "."},
                  {"newBalanceCredits", *balance},
                  {"ok", true}};
    }
  }
  // A 2xx without an explicit "ok": false, or with amounts that do not fit, gets the "check your
  // balance" sentence, since the outcome is unknown.
  if (success && !ok_false) return failed("Couldn't confirm that voucher. Check your balance, or try again later.");

  // A known error code wins over the status. For example, a 403 whose error is "expired" shows the
  // expiry sentence, not the sign-in one.
  if (const auto code = error_code(answer)) {
    if (const char* message = code_message(*code)) return failed(message);
  }
  if (reply.status == 401 || reply.status == 403) return failed("Sign in with Zarn ID again to redeem a voucher.");
  // A 404 means vouchers are unavailable only when its body was not JSON. A JSON 404 with an
  // unknown code gets the generic sentence.
  if (reply.status == 404 && !reply.parsed) return failed("Vouchers aren't available yet.");
  if (reply.status == 429) return failed("Too many tries. Wait a minute and try again.");
  return failed("Couldn't redeem that voucher right now. Try again later.");
}

Json redeem_voucher(std::string_view typed, const TokenSource& token) {
  const auto code = voucher_code(typed);
  // The code is checked before the token source is called, so an empty entry never reaches the
  // token source or the network.
  if (!code) return failed("Enter a voucher code first.");
  const auto access = token();
  if (!access) {
    return failed(access.error().signed_out ? "Sign in with Zarn ID to redeem a voucher."
                                            : "Couldn't reach Zarn ID right now. Try again later.");
  }
  platform::http::Request request;
  request.method = "POST";
  request.url = gateway_base() + "/v1/me/vouchers/redeem";
  // The request body carries the normalised code, not the text as typed.
  auto reply = send(std::move(request), *access, Json{{"code", *code}});
  if (!reply) return failed("Couldn't reach the AI service. Check your connection and try again.");
  return voucher_reply(*reply);
}

}  // namespace allowance
