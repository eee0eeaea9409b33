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
};

using GateOutcome = std::expected<OpenGate, Gate>;

// Under auth::REFRESH_LOCK: loads the session and refreshes it when the ID token has 60 s or
// less left. The stored session is never removed here.
GateOutcome gate_in(auth::TokenStore& store, std::int64_t now, const auth::RefreshOperation& refresh);
// The same with the Keychain store and the token endpoint.
GateOutcome gate(std::int64_t now);

Json gate_view(const Gate& gate, const std::filesystem::path& cache, std::string_view key);

// The "changed" view when the gate was open and the session counter has moved since.
Json unless_changed(bool open, std::uint64_t generation, Json view);

Json learning_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                   const Services& services);
Json connections_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                      const Services& services);

// The replies of learning_cmd and connections_cmd: blocking, never failing.
Json learning_live();
Json connections_live();

}  // namespace hub
