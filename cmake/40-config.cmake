# The application configuration (config/) and the compiled-in icons, turned into C++.
set(ZARN_CONFIG_OUT ${CMAKE_BINARY_DIR}/generated/app_config)
file(MAKE_DIRECTORY ${ZARN_CONFIG_OUT})
configure_file(${CMAKE_SOURCE_DIR}/config/app.json ${ZARN_CONFIG_OUT}/app.json @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/config/capabilities/default.json
  ${CMAKE_SOURCE_DIR}/icons/suite/window-32x32.rgba
  ${CMAKE_SOURCE_DIR}/icons/suite/tray-44x44.rgba)

function(zarn_bytes_literal file out)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

file(READ ${ZARN_CONFIG_OUT}/app.json ZARN_APP_JSON)
file(READ ${CMAKE_SOURCE_DIR}/config/capabilities/default.json ZARN_CAPABILITY_JSON)
zarn_bytes_literal(${CMAKE_SOURCE_DIR}/icons/suite/window-32x32.rgba ZARN_WINDOW_ICON_BYTES)
zarn_bytes_literal(${CMAKE_SOURCE_DIR}/icons/suite/tray-44x44.rgba ZARN_TRAY_ICON_BYTES)
file(CONFIGURE OUTPUT ${ZARN_CONFIG_OUT}/app_config.cpp CONTENT [=[
// Generated from config/ and icons/suite/ at configure time; do not edit.
#include <string_view>

namespace lib::generated {
namespace {
const char window_icon_bytes[] = {@ZARN_WINDOW_ICON_BYTES@'\0'};
const char tray_icon_bytes[] = {@ZARN_TRAY_ICON_BYTES@'\0'};
}  // namespace
std::string_view app_config_json() { return R"zarncfg(@ZARN_APP_JSON@)zarncfg"; }
std::string_view capability_json() { return R"zarncfg(@ZARN_CAPABILITY_JSON@)zarncfg"; }
std::string_view window_icon_rgba() { return {window_icon_bytes, sizeof window_icon_bytes - 1}; }
std::string_view tray_icon_rgba() { return {tray_icon_bytes, sizeof tray_icon_bytes - 1}; }
}  // namespace lib::generated
]=] @ONLY)
target_sources(zarn_lib PRIVATE ${ZARN_CONFIG_OUT}/app_config.cpp)
