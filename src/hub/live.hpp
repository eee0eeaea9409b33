// The hub views behind the sign-in: the gate that checks and refreshes the session before a
// request, the generation checks, and the learning and connections views.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "hub/hub.hpp"

namespace hub {

// Why a request cannot be made.
struct Gate {
  enum class Kind { signed_out, stale, changed };
  Kind kind = Kind::signed_out;
  std::optional<std::string> email;  // stale: the account's e-mail in lower case, when known
};

// A request may be made with this ID token; `generation` is the session counter it belongs to.
struct OpenGate {
  std::string id_token;
  std::string email;  // ASCII lower case
  std::uint64_t generation = 0;
  std::optional<std::string> subject;  // the ID token's "sub" claim
  auth::TokenStore* store = nullptr;   // where the session lives (outlives the gate)
};

using GateOutcome = std::expected<OpenGate, Gate>;

// Under auth::REFRESH_LOCK: loads the session and refreshes it when the ID token has 60 s or
// less left (reading it again under the store's cross-process lock first). The stored session
// is never removed here.
GateOutcome gate_in(auth::TokenStore& store, std::int64_t now, const auth::RefreshOperation& refresh);
// The same with the Keychain store and the token endpoint.
GateOutcome gate(std::int64_t now);

Json gate_view(const Gate& gate, const std::filesystem::path& cache, std::string_view key);

// Whether the stored session is still the gate's account. When the counter has not moved and
// `reload` is false this process has not touched the session, and nothing is read.
bool still_account(const OpenGate& open, bool reload);

// The "changed" view when the session counter has moved since the gate opened and the stored
// session is gone or names another account (a refresh of the same account keeps the view).
Json unless_changed(const OpenGate& open, Json view);

Json learning_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                   const Services& services);
Json connections_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                      const Services& services);

// The replies of learning_cmd and connections_cmd: blocking, never failing.
Json learning_live();
Json connections_live();

}  // namespace hub
