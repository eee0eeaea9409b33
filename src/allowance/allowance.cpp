/*
 * Builds the allowance card's JSON from the gateway's allowance reply. allowance_live gets an
 * access token, requests /v1/me/allowance and hands the reply to summary_view. summary_view reads
 * fields through member, int_of and whole, builds the sorted per-app lists with credit_list, and
 * formats amounts with rand, names with app_label and shares with share_of. Every result,
 * including failures, goes through view with the state "ok", "hidden" or "signed_out", so callers
 * always get one shape.
 */
#include "allowance/allowance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <unicode/utf8.h>

#include "allowance/detail.hpp"
#include "base/remote_text.hpp"
#include "base/unicode.hpp"
#include "strict_json/strict.hpp"

namespace allowance {

// Turns a JSON number into int64. Integers pass unchanged, and unsigned values above the int64
// maximum become the maximum. Floats round down and saturate: 2.7 gives 2, -2.5 gives -3, and 1e30
// or infinity gives the maximum. NaN and non-numbers give nullopt, and the 2^63 bounds keep the
// cast defined.
std::optional<std::int64_t> whole(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  const double d = std::floor(v.get<double>());
  if (std::isnan(d)) return std::nullopt;
  if (d >= 9223372036854775808.0) return kMax;  // 2^63
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

// Returns a pointer into `object`, valid while it lives. Gives null when `object` is not an object
// or lacks the key.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? whole(*v) : std::nullopt;
}

// Treats credits as hundredths: 1234 gives "R12.34" and -5 gives "-R0.05". Negating in unsigned
// arithmetic keeps the int64 minimum from overflowing.
std::string rand(std::int64_t credits) {
  const std::uint64_t abs = credits < 0 ? 0 - static_cast<std::uint64_t>(credits) : static_cast<std::uint64_t>(credits);
  const std::uint64_t cents = abs % 100;
  return std::string(credits < 0 ? "-" : "") + "R" + std::to_string(abs / 100) + "." + (cents < 10 ? "0" : "") +
         std::to_string(cents);
}

// Lowercases ASCII letters only, then maps the known keys to fixed labels. Other keys pass through
// base::remote_text::clean with limit 40, and an empty result gives "Another app". Otherwise
// U8_FWD_1 moves `first` past one UTF-8 sequence, so only the first code point is uppercased:
// "zeta" becomes "Zeta".
std::string app_label(std::string_view key) {
  std::string lowered(key);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"lms", "Zarn LMS"}, {"vantu", "Vantu"},        {"tarne", "Tarn\u00ea"},  {"tarn\u00ea", "Tarn\u00ea"},
      {"suite", "Zarn Suite"}, {"mirano", "Mirano"}, {"pelion", "Oskara"}, {"oskara", "Oskara"},
  };
  for (const auto& [k, label] : kLabels)
    if (lowered == k) return std::string(label);

  const std::string cleaned = base::remote_text::clean(lowered, 40);
  if (cleaned.empty()) return "Another app";
  const auto* p = reinterpret_cast<const std::uint8_t*>(cleaned.data());
  std::int32_t first = 0;
  U8_FWD_1(p, first, static_cast<std::int32_t>(cleaned.size()));
  const auto cut = static_cast<std::size_t>(first);
  return base::unicode::upper(std::string_view(cleaned).substr(0, cut)) + cleaned.substr(cut);
}

Json view(std::string_view state, const std::optional<Json>& data) {
  return Json{{"data", strict_json::or_null<Json>(data)}, {"state", state}};
}

namespace {

struct Item {
  std::int64_t credits;
  std::string name;
};

// Members of an object whose values are positive finite numbers of at least one whole
// credit, most credits first, then by label.
std::vector<Item> credit_list(const Json* object) {
  std::vector<Item> items;
  if (!object || !object->is_object()) return items;
  for (const auto& [key, value] : object->items()) {
    if (!value.is_number()) continue;
    const double d = value.get<double>();
    // !(d > 0) rejects zero, negatives and NaN. whole then rounds down, so 0.5 gives 0 and is
    // dropped below.
    if (!(d > 0) || !std::isfinite(d)) continue;
    const auto credits = whole(value);
    if (!credits || *credits < 1) continue;
    items.push_back({*credits, app_label(key)});
  }
  // {c: 9, b: 5, a: 5} gives C (9), then A and B, which tie on 5 and so go by label.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.credits != b.credits) return a.credits > b.credits;
    return a.name < b.name;
  });
  return items;
}

// Gives the share as a whole percentage of limit, rounded down and capped at 100. For example, 250
// of 1000 gives "25%" and 5 of 1000 gives "under 1%". Returns null without a positive limit. The
// product saturates at the int64 maximum instead of overflowing.
Json share_of(std::int64_t credits, std::optional<std::int64_t> limit) {
  if (!limit || *limit <= 0) return nullptr;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t scaled = credits > kMax / 100 ? kMax : credits * 100;
  const std::int64_t q = scaled / *limit;
  if (q < 1) return "under 1%";
  return std::to_string(std::min<std::int64_t>(q, 100)) + "%";
}

}  // namespace

// Returns hidden only for a non-2xx status, or a missing "free" object or percentLeft. Other
// fields fall back instead. A missing or negative balance becomes 0 with null text, and
// percentLeft is clamped to 0..100. resetsAt is null when absent or cleaned to empty.
Json summary_view(const GatewayReply& reply) {
  if (reply.status < 200 || reply.status > 299) return view("hidden", std::nullopt);
  const Json& summary = reply.json;
  const Json* free = member(summary, "free");
  if (!free || !free->is_object()) return view("hidden", std::nullopt);
  const auto percent = int_of(*free, "percentLeft");
  if (!percent) return view("hidden", std::nullopt);
  const auto limit = int_of(*free, "limitCredits");

  Json resets = nullptr;
  if (const Json* r = member(summary, "resetsAt"); r && r->is_string()) {
    std::string cleaned = base::remote_text::clean(r->get<std::string>(), 40);
    if (!cleaned.empty()) resets = std::move(cleaned);
  }
  const std::int64_t balance = std::max<std::int64_t>(int_of(summary, "balanceCredits").value_or(0), 0);

  Json per_app = Json::array();
  const Json* spent = member(summary, "spentThisMonth");
  for (const auto& item : credit_list(spent ? member(*spent, "perApp") : nullptr)) {
    per_app.push_back(
        {{"credits", item.credits}, {"name", item.name}, {"share", share_of(item.credits, limit)}, {"text", rand(item.credits)}});
  }
  Json app_balances = Json::array();
  for (const auto& item : credit_list(member(summary, "appBalances")))
    app_balances.push_back({{"credits", item.credits}, {"name", item.name}, {"text", rand(item.credits)}});

  return view("ok", Json{
                        {"appBalances", std::move(app_balances)},
                        {"balanceCredits", balance},
                        {"balanceText", balance == 0 ? Json(nullptr) : Json(rand(balance))},
                        {"perApp", std::move(per_app)},
                        {"percentLeft", std::clamp<std::int64_t>(*percent, 0, 100)},
                        {"resetsAt", std::move(resets)},
                    });
}

Json allowance_live(const TokenSource& token) {
  const auto access = token();
  // A signed-out token error gives "signed_out", while other token errors and failed requests give
  // "hidden".
  if (!access) return view(access.error().signed_out ? "signed_out" : "hidden", std::nullopt);
  platform::http::Request request;
  request.url = gateway_base() + "/v1/me/allowance";
  auto reply = send(std::move(request), *access, std::nullopt);
  if (!reply) return view("hidden", std::nullopt);
  return summary_view(*reply);
}

}  // namespace allowance
