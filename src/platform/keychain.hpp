// Generic-password items of the secret store (libsecret), found by service and account.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace platform::keychain {

// The item's data, none when there is no such item, or the store's error text.
std::expected<std::optional<std::string>, std::string> find(const std::string& service, const std::string& account);
// Adds the item, or replaces the data of the existing one.
std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                       const std::string& label, const std::string& data);
// Deletes the item; a missing item counts as done.
std::expected<void, std::string> remove(const std::string& service, const std::string& account);

}  // namespace platform::keychain
