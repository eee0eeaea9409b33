// Browser sign-in over a loopback redirect (authorization code with PKCE), the account verbs
// of the command line and the bodies of the account page commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"

namespace platform::loopback {
class Connection;
}

namespace auth {

struct Pkce {
  std::string verifier;   // 32 random bytes, base64url
  std::string challenge;  // base64url of SHA-256 over the verifier
};

// Signs in in the browser and stores the new session.
std::expected<Session, std::string> sign_in();

// 24 random bytes as base64url (32 characters).
std::expected<std::string, std::string> random_state();
std::expected<Pkce, std::string> make_pkce();

// The reply page with its status line and headers, as sent.
std::string reply_bytes(std::string_view status, std::string_view heading);
// Sends the reply page; write errors are ignored.
void respond(platform::loopback::Connection& connection, std::string_view status, std::string_view heading);

// The first line of a request, without its line end; none for an empty request.
std::optional<std::string> request_line(std::string_view text);

// What the redirect's query carries (later pieces replace earlier ones).
struct RedirectQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
RedirectQuery parse_redirect_query(std::string_view query);

// The account verbs: none when no account verb is among the arguments, else the exit code.
std::optional<int> cli(const std::vector<std::string>& args);

// The account page commands.
std::expected<AuthStatus, std::string> sign_in_cmd_body();
std::expected<AuthStatus, std::string> sign_out_cmd_body();
AuthStatus auth_status_cmd_body();

}  // namespace auth
