// The compiled-in application configuration: identity, the window "main", the content
// security policy, the updater settings, the capability, the icons and the page table.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace lib {

namespace generated {
std::string_view app_config_json();
std::string_view capability_json();
std::string_view window_icon_rgba();  // 32 x 32 RGBA
std::string_view tray_icon_rgba();    // 44 x 44 RGBA, black, the glyph in alpha
}  // namespace generated

// The page table compiled from dist-suite/ (or a test's fixture folder).
const platform::shell::PageTable& embedded_page_table();

inline constexpr const char* kMainWindow = "main";

// The configuration as the shell takes it. Every value is a constant; an error here
// means the compiled-in text is broken.
std::expected<platform::shell::Context, std::string> build_context();

// The content security policy text of the configuration, directives in their order.
std::string config_csp(const platform::shell::Json& config);

}  // namespace lib
