#include "zarn-updater/ui.hpp"

namespace zarn_updater::ui {

std::string url(const Config& config, std::string_view page) {
  return config.scheme + "://localhost/" + std::string(page);
}

platform::shell::SchemeResponse protocol(platform::shell::App& app, const platform::shell::SchemeRequest&) {
  const std::string title = app.context().product_name + " Settings";
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", "default-src 'none'"}},
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body></body></html>"};
}

}  // namespace zarn_updater::ui
