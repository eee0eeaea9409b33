// App connections: which of the maker's apps pass data to each other for this account, as a
// 3 × 3 grid, and the host allow-list for opening the services' pages.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub.hpp"

namespace hub {

inline constexpr const char* kConnectionsKey = "connections";
inline constexpr const char* kBothUnreachable = "Tarn\u00ea and Zarn LMS are unreachable.";

// One provider's answer: the client ids with an active connection, or a message for the user.
struct Provider {
  std::optional<std::set<std::string>> clients;
  std::string message;
  bool unreachable = false;  // no usable answer at all (the message says "unreachable")
};

Provider provider_of(const Reply& reply, const std::string& name);

struct Cell {
  std::string consumer;
  std::string provider;
  std::string state;  // "na", "unknown", "connected" or "connect"
  std::optional<std::string> connect_url;
  std::optional<std::string> note;
  std::optional<std::string> what;
};

// The two providers' status answers, asked at the same time: Tarnê's first, then Zarn LMS's.
std::pair<Reply, Reply> connections_inner(const std::string& id_token, const Services& services);

// The grid's data: {"apps", "cells", "notes"}.
Json connections_data(const Provider& tarne, const Provider& lms, const Services& services);

// The address itself when it is an https address of one of `hosts` (lower case), else the
// error "refusing to open that address".
std::expected<std::string, std::string> allowed_open_url(const std::string& url,
                                                         const std::vector<std::string>& hosts);
// The same with the built-in hosts of the learning service, the goals service and the meeting app.
std::expected<std::string, std::string> allowed_open_url(const std::string& url);

// The page command: the allow-list check, then the browser.
std::expected<void, std::string> open_hub_url(const std::string& url);

}  // namespace hub
