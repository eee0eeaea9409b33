/*
 * Turns the compiled-in JSON configuration into the shell's Context. build_context parses the
 * text, reads the identity fields, makes a WindowDef for each window entry and joins the CSP
 * directives. Any missing key or wrong type throws inside and comes back as one error string.
 */
#include "lib/config.hpp"

namespace lib {

using platform::shell::Json;

// Each directive becomes "directive sources", joined by "; ". For example, {"default-src":
// "'self'", "img-src": "data:"} gives "default-src 'self'; img-src data:". A non-string sources
// value throws.
std::string config_csp(const Json& config) {
  std::string out;
  for (const auto& [directive, sources] : config.at("security").at("csp").items()) {
    if (!out.empty()) out += "; ";
    out += directive + " " + sources.get<std::string>();
  }
  return out;
}

namespace {

platform::shell::WindowDef window_from(const Json& w) {
  platform::shell::WindowDef def;
  def.label = w.at("label").get<std::string>();
  def.url = std::string(platform::shell::kPageOrigin) + "/" + w.at("url").get<std::string>();
  def.title = w.at("title").get<std::string>();
  def.width = w.at("width").get<int>();
  def.height = w.at("height").get<int>();
  // A minimum size is set only when both minWidth and minHeight are present; one alone is ignored.
  if (w.contains("minWidth") && w.contains("minHeight"))
    def.min_size = std::pair{w.at("minWidth").get<int>(), w.at("minHeight").get<int>()};
  // Any window flag that is missing defaults to true.
  def.centred = w.value("center", true);
  def.resizable = w.value("resizable", true);
  def.maximisable = w.value("maximizable", true);
  def.minimisable = w.value("minimizable", true);
  def.closable = w.value("closable", true);
  def.file_drop = w.value("dragDropEnabled", true);
  // Our own origin only: a dropped file or a link elsewhere never replaces the page.
  def.allow_navigation = [](std::string_view url) {
    const std::string_view origin = platform::shell::kPageOrigin;
    // The check after the prefix stops a longer origin that shares it from passing. With origin O,
    // both O and O/index.html pass, but Ox/index.html does not.
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
  };
  return def;
}

}  // namespace

std::expected<platform::shell::Context, std::string> build_context() {
  try {
    const Json config = Json::parse(generated::app_config_json());
    platform::shell::Context ctx;
    ctx.product_name = config.at("productName").get<std::string>();
    ctx.version = config.at("version").get<std::string>();
    ctx.identifier = config.at("identifier").get<std::string>();
    for (const auto& w : config.at("windows")) ctx.windows.push_back(window_from(w));
    ctx.csp = config_csp(config);
    ctx.pages = embedded_page_table();
    ctx.window_icon = {32, 32, generated::window_icon_rgba()};
    ctx.plugins = config.at("plugins");
    // The single capability document is wrapped in a one-element array.
    ctx.capabilities = Json::array({Json::parse(generated::capability_json())});
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the compiled-in configuration is broken: ") + e.what());
  }
}

}  // namespace lib
