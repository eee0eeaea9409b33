// Opening an address in the default browser.
#pragma once

#include <expected>
#include <string>

namespace platform {

// Opens an http or https address (scheme compared exactly); the opener's exit status is not
// looked at.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace platform
