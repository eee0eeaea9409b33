/*
 * Chooses the AI gateway origin and runs one authenticated JSON exchange with it. gateway_base
 * reads ZARN_ALLOWANCE_GATEWAY and keeps it only if allowed_base accepts its scheme and host;
 * otherwise it uses the configured origin. send adds the bearer token and JSON headers, blocks
 * redirects, and turns the platform HTTP result into a GatewayReply or a short error sentence. The
 * unnamed-namespace helpers are ASCII-only checks that serve those two paths.
 */
#include <cstdlib>

#include "allowance/allowance.hpp"
#include "allowance/detail.hpp"
#include "base/remote_text.hpp"
#include "base/text.hpp"
#include "strict_json/strict.hpp"
#include "zarn_config.hpp"

namespace allowance {
namespace {

// A reply longer than this comes back truncated, and send then leaves json null and parsed false.
constexpr std::size_t kMaxBody = 262144;
constexpr std::chrono::seconds kTimeout{15};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// Both arguments must already be lowercased. The host passes if it equals the domain, or if it is
// a real subdomain made of lowercase letters, digits, '-' and '.' with no empty label. For
// "example.org", "api.example.org" passes, "badexample.org" fails the dot-prefixed suffix test,
// and ".example.org" fails the length test.
bool is_maker_host(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  const std::string suffix = "." + std::string(domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The size test avoids lowering both strings when the lengths differ.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

std::optional<std::string> allowed_base(std::string_view value, std::string_view domain) {
  // Invalid UTF-8 is rejected before trim_unicode and has_space_or_control, so both only ever see
  // well-formed text.
  if (!base::text::is_valid_utf8(value)) return std::nullopt;
  std::string base = base::text::trim_unicode(value);
  while (!base.empty() && base.back() == '/') base.pop_back();

  const auto sep = base.find("://");
  if (sep == std::string::npos || sep + 3 >= base.size()) return std::nullopt;
  const std::string_view scheme = std::string_view(base).substr(0, sep);
  const std::string_view rest = std::string_view(base).substr(sep + 3);
  // With '/', '?', '#', '@' and '\' all refused, the rest is only host with an optional port, so
  // the host check below covers the whole authority.
  if (rest.find_first_of("/?#@\\") != std::string_view::npos || has_space_or_control(rest)) return std::nullopt;

  std::string_view host = rest;
  // Only digits after the last ':' count as a port. "localhost:8080" checks host "localhost", but
  // "localhost:" keeps its colon in the host, which then matches no accepted name.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && is_ascii_digit(c);
    if (digits) host = rest.substr(0, colon);
  }
  const std::string lowered = ascii_lower(host);
  const std::string maker = ascii_lower(domain);

  // HTTPS is accepted for loopback and for the maker's domain and its subdomains, plain HTTP only
  // for loopback. The returned base keeps its original case and port.
  const bool accepted = (scheme == "https" && (is_loopback(lowered) || is_maker_host(lowered, maker))) ||
                        (scheme == "http" && is_loopback(lowered));
  if (!accepted) return std::nullopt;
  return base;
}

std::string gateway_base() {
  if (const char* v = std::getenv("ZARN_ALLOWANCE_GATEWAY")) {
    // An override that allowed_base refuses is ignored silently, with no error.
    if (auto base = allowed_base(v, zarn_config::kMakerDomain)) return *base;
  }
  std::string base = zarn_config::kAiGatewayOrigin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<GatewayReply, std::string> send(platform::http::Request request, std::string_view token,
                                              const std::optional<Json>& body) {
  // The caller's headers stay as they are. Authorization and Accept are appended to them, not put
  // in their place.
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    bool typed = false;
    // A Content-Type the caller already set, in any letter case, wins over the JSON default.
    for (const auto& [name, value] : request.headers) typed = typed || same_name(name, "Content-Type");
    if (!typed) request.headers.emplace_back("Content-Type", "application/json");
    // The replace handler writes invalid UTF-8 in strings as U+FFFD, so dump does not throw.
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The bearer token must not follow a redirect to another host.
  request.redirects = platform::http::Redirects::none;

  platform::http::Options options;
  options.total_timeout = kTimeout;
  options.max_body = kMaxBody;
  auto reply = platform::http::request(request, options);
  if (!reply) {
    // A failure after the status line becomes one fixed sentence. Other transport errors keep
    // their text, with the token masked and passed through clean with a limit of 120.
    if (reply.error().after_status) return std::unexpected(std::string("could not read the reply"));
    return std::unexpected(base::remote_text::clean(base::remote_text::masked(std::move(reply.error().message), {token}), 120));
  }
  // json starts null and parsed false, so a truncated body still keeps its status but reads as not
  // JSON.
  GatewayReply out{reply->status, nullptr};
  if (!reply->truncated) {
    out.json = strict_json::parse_bounded(reply->body);
    // A discarded parse result is reset to null, so callers never see a discarded value in json.
    out.parsed = !out.json.is_discarded();
    if (!out.parsed) out.json = nullptr;
  }
  return out;
}

}  // namespace allowance
