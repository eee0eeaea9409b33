/*
 * Adds the kit's "Check for Updates…" and "Preferences…" items to the application menu and routes
 * their clicks. install builds the menu from the shell's default, sets it and registers handle.
 * handle dispatches by item id to an update check or to open_settings, which reuses an existing
 * settings window or creates one restricted to the kit's scheme.
 */
#include "zarn-updater/menu.hpp"

#include <cstdio>

#include "zarn-updater/lib.hpp"
#include "zarn-updater/ui.hpp"
#include "zarn-updater/update.hpp"

namespace zarn_updater::menu {

using platform::shell::App;
using platform::shell::MenuItem;

std::vector<MenuItem> with_kit_items(std::vector<MenuItem> menu, const std::string& product_name) {
  const MenuItem check{kCheckItem, "Check for Updates…", "", {}, false};
  const MenuItem prefs{kPreferencesItem, "Preferences…", "CmdOrCtrl+,", {}, false};
  if (!menu.empty() && menu.front().submenu) {
    auto& items = menu.front().items;
    // The items follow the first submenu's first entry, after a default-constructed item; [About,
    // Quit] becomes [About, that item, Check, Preferences, Quit], and an empty submenu gets them
    // at its start.
    const auto at = items.begin() + (items.empty() ? 0 : 1);
    items.insert(at, {MenuItem{}, check, prefs});
  } else {
    menu.push_back(MenuItem{"", product_name, "", {check, prefs}, true});
  }
  return menu;
}

std::expected<void, std::string> install(App& app) {
  auto menu = with_kit_items(app.default_menu(), app.context().product_name);
  if (auto r = app.set_menu(menu); !r) return r;
  app.on_menu_event(handle);
  return {};
}

void open_settings(App& app) {
  if (app.has_window(kSettingsWindow)) {
    (void)app.show(kSettingsWindow);
    (void)app.focus(kSettingsWindow);
    return;
  }
  auto kit = app.state<Kit>();
  if (!kit) return;
  const std::string address = ui::url(kit->config, "settings.html");
  // An address that yields no scheme opens no window, silently.
  if (!url_scheme(address)) return;
  auto def = kit_window(kit->config, kSettingsWindow, address, app.context().product_name + " Settings", 720, 520);
  if (auto r = app.create_window(def); !r) {
    std::fprintf(stderr, "[zarn-updater] could not open Preferences: %s\n", r.error().c_str());
    return;
  }
  (void)app.show(kSettingsWindow);
  (void)app.focus(kSettingsWindow);
  ui::apply_appearance(app, kit->prefs().appearance);
}

void handle(App& app, const platform::shell::MenuEvent& ev) {
  if (ev.id == kCheckItem)
    update::spawn_check(app, true, true);
  else if (ev.id == kPreferencesItem)
    open_settings(app);
}

}  // namespace zarn_updater::menu
