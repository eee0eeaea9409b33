// The GTK 3 + Ayatana AppIndicator backend of the shell: windows, tray, menus, dialogs and
// the main loop. Its web views come from the WebKit module (gtk_webview.hpp).
#include <dlfcn.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/shell/gtk_webview.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

// The WebKit module of this build (held open since the process started), loaded on first use.
std::expected<const WebViewPart*, std::string> web_view_part() {
  static const WebViewPart* loaded = nullptr;
  if (loaded) return loaded;
  const auto module = module_file("zarn-shell-webkit.so");
  if (!module) return std::unexpected("cannot load the web view module: " + module.error());
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load the web view module: ") + ::dlerror());
  using Entry = const WebViewPart* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zarn_shell_webkit_part"));
  if (!entry) return std::unexpected(std::string("the web view module has no entry: ") + ::dlerror());
  loaded = entry();
  return loaded;
}

class GtkApp;

struct Win {
  GtkApp* app = nullptr;
  WindowDef def;
  std::optional<GdkRectangle> work_area;  // where a resizable window was fitted as it opened
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;  // a WebKit web view
  GtkWidget* box = nullptr;      // holds the menu bar (configured windows only) and the view
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accel = nullptr;
  bool bridge = false;  // the page bridge is offered to this web view
  std::vector<std::function<void(bool)>> focus_hooks;
};

// "CmdOrCtrl+," and the like as a GTK key and modifiers; false when it does not read.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  int m = 0;
  std::string_view key_part = text;
  const auto cut = text.size() > 1 ? text.rfind('+', text.size() - 2) : std::string_view::npos;
  if (cut != std::string_view::npos) {
    key_part = text.substr(cut + 1);
    std::string_view rest = text.substr(0, cut);
    while (!rest.empty()) {
      const auto plus = rest.find('+');
      const std::string_view part = rest.substr(0, plus);
      rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
          part == "Cmd" || part == "Command")
        m |= GDK_CONTROL_MASK;
      else if (part == "Shift")
        m |= GDK_SHIFT_MASK;
      else if (part == "Alt" || part == "Option")
        m |= GDK_MOD1_MASK;
      else
        return false;
    }
  }
  if (key_part.size() == 1)
    key = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(key_part[0])));
  else if (!key_part.empty())
    key = gdk_keyval_from_name(std::string(key_part).c_str());
  mods = static_cast<GdkModifierType>(m);
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

// The work area of the monitor a new window opens on, in logical pixels: the monitor under
// the pointer, where GTK centres a window, else the primary one.
std::optional<GdkRectangle> opening_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

void set_min_size(GtkWindow* window, int width, int height) {
  GdkGeometry g{};
  g.min_width = width;
  g.min_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MIN_SIZE);
}

// Once mapped, a window manager's frame is known: a window whose frame reaches past the work
// area gives up the frame's share of its size (and of its minimum) and is centred again.
gboolean fit_frame_cb(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&fit_frame_cb), data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !w->work_area) return FALSE;
  const GdkRectangle area = *w->work_area;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  const int extra_w = std::max(0, frame.width - width), extra_h = std::max(0, frame.height - height);
  if (frame.width <= area.width && frame.height <= area.height) return FALSE;
  const int fit_w = std::max(1, std::min(width, area.width - extra_w));
  const int fit_h = std::max(1, std::min(height, area.height - extra_h));
  if (w->def.min_size)
    set_min_size(GTK_WINDOW(widget), std::min(w->def.min_size->first, fit_w), std::min(w->def.min_size->second, fit_h));
  gtk_window_resize(GTK_WINDOW(widget), fit_w, fit_h);
  gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - fit_w - extra_w) / 2,
                  area.y + (area.height - fit_h - extra_h) / 2);
  return FALSE;
}

class GtkApp final : public App, public WebViewHost {
 public:
  GtkApp(Builder builder, Context context) : App(std::move(context)) { builder_ = std::move(builder); }

  std::expected<void, std::string> setup() { return run_setup(); }

  std::vector<std::string> webview_windows() const override {
    std::vector<std::string> out;
    for (const auto& w : windows_) out.push_back(w->def.label);
    return out;
  }

  Win* find(std::string_view label) const {
    for (const auto& w : windows_)
      if (w->def.label == label) return w.get();
    return nullptr;
  }

  Win* find(GtkWidget* view) const {
    for (const auto& w : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }

  std::expected<void, std::string> create_window(const WindowDef& def) override;

  std::expected<void, std::string> show(std::string_view label) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    gtk_widget_show_all(w->window);
    return {};
  }
  std::expected<void, std::string> unminimise(std::string_view label) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  std::expected<void, std::string> close(std::string_view label) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    gtk_widget_destroy(w->window);
    return {};
  }

  // GTK 3 keeps one dark preference per display, which WebKit's pages follow: a window's
  // theme is the application's. "No theme" restores what the desktop gave at start.
  std::expected<void, std::string> set_theme(std::string_view label, std::optional<Theme> theme) override {
    if (!find(label)) return std::unexpected("no window labelled " + std::string(label));
    set_default_theme(theme);
    return {};
  }

  void set_default_theme(std::optional<Theme> theme) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    if (!desktop_theme_) {
      gboolean dark = FALSE;
      gchar* name = nullptr;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
      desktop_theme_ = DesktopTheme{dark != FALSE, name ? name : ""};
      g_free(name);
    }
    std::string name = desktop_theme_->name;
    bool dark = desktop_theme_->prefer_dark;
    if (theme) {
      dark = *theme == Theme::Dark;
      // A dark variant named by the desktop's theme would keep a light window dark.
      if (!dark && name.ends_with("-dark")) name.resize(name.size() - 5);
    }
    // Each change reloads the toolkit's theme: a value that is already in place is left alone.
    gboolean now_dark = FALSE;
    gchar* now_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now_dark, "gtk-theme-name", &now_name, nullptr);
    const bool same_name = name.empty() || (now_name && name == now_name);
    g_free(now_name);
    if ((now_dark != FALSE) != dark)
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    if (!same_name) g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
  }

  void clear_browsing_data(std::string_view label,
                           std::function<void(std::expected<void, std::string>)> done) override {
    Win* w = find(label);
    if (!w) {
      (void)post([done = std::move(done), l = std::string(label)] { done(std::unexpected("no window labelled " + l)); });
      return;
    }
    web_->clear_data(w->view, std::move(done));
  }

  std::expected<void, std::string> evaluate_script(std::string_view label, std::string_view script) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    web_->evaluate(w->view, std::string(script));
    return {};
  }

  void request_exit(int code) override {
    // May come from any thread: the decision and the quit happen on the main loop.
    if (!post([this, code] {
          RunEvent ev{RunEventKind::ExitRequested, code, false};
          if (on_event_) on_event_(*this, ev);
          quit(code);
        }))
      return;
  }

  bool post(std::function<void()> work) override {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(work));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_cb, this, nullptr);
    }
    return true;
  }

  void emit(std::string_view event, const Json& payload) override {
    std::string script = "window.__zarnBridgeEmit && window.__zarnBridgeEmit(" +
                         Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                         "," + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    (void)post([this, script = std::move(script)] {
      for (const auto& w : windows_)
        if (w->bridge) web_->evaluate(w->view, script);
    });
  }

  std::expected<void, std::string> set_tray(const TrayDef& tray) override;
  std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) override;
  std::expected<void, std::string> on_focus_changed(std::string_view label,
                                                    std::function<void(bool)> hook) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    w->focus_hooks.push_back(std::move(hook));
    return {};
  }
  void message_dialog(DialogDef dialog, DialogAnswer answer) override;

  void menu_activated(const std::string& id) {
    if (id == kQuitItem)
      request_exit(0);
    else if (id == kAboutItem)
      message_dialog({"About " + context_.product_name, context_.product_name + " " + context_.version, {"OK"}},
                     nullptr);
    else
      dispatch_menu_event(MenuEvent{id});
  }

  [[noreturn]] void run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    {
      RunEvent ev{RunEventKind::Ready, std::nullopt, false};
      if (on_event_) on_event_(*this, ev);
    }
    gtk_main();
    // The windows and the tray icon go at once: what the exit then ends takes a moment.
    for (const auto& w : windows_) gtk_widget_hide(w->window);
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    {
      RunEvent ev{RunEventKind::Exit, exit_code_, false};
      if (on_event_) on_event_(*this, ev);
    }
    if (!tray_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tray_dir_, ec);
    }
    std::fflush(nullptr);
    // Worker threads may still be running bodies: end without running destructors.
    _exit(exit_code_);
  }

  void window_destroyed(Win* w) {
    std::erase_if(windows_, [&](const std::unique_ptr<Win>& x) { return x.get() == w; });
    if (!windows_.empty() || ended_) return;
    // The last web-view window has closed: an exit request without a code.
    RunEvent ev{RunEventKind::ExitRequested, std::nullopt, false};
    if (on_event_) on_event_(*this, ev);
    if (!ev.prevent_exit) quit(0);
  }

  App& host_app() override { return *this; }
  std::string label_of(GtkWidget* view) const override {
    const Win* w = find(view);
    return w ? w->def.label : std::string();
  }
  SchemeResponse answer_scheme(const std::string& scheme, const SchemeRequest& req) override;
  void invoke(Invoke call) override { handle_invoke(std::move(call)); }

 private:
  static gboolean drain_cb(gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_.empty()) {
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        work = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      work();
    }
  }

  void quit(int code) {
    {
      std::lock_guard lock(queue_mutex_);
      if (ended_) return;
      ended_ = true;
    }
    exit_code_ = code;
    gtk_main_quit();
  }

  GtkWidget* build_menu_item(const MenuItem& item, GtkAccelGroup* accel);
  void attach_menu(Win* w);
  std::vector<MenuItem> menu_;

  struct DesktopTheme {
    bool prefer_dark = false;
    std::string name;
  };

  std::vector<std::unique_ptr<Win>> windows_;
  std::optional<DesktopTheme> desktop_theme_;
  RunEventHandler on_event_;
  int exit_code_ = 0;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool ended_ = false;
  const WebViewPart* web_ = nullptr;  // set with the first web view
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::string tray_dir_;
};

SchemeResponse GtkApp::answer_scheme(const std::string& scheme, const SchemeRequest& req) {
  if (scheme == kPageScheme)
    return req.method == "GET" ? serve_page(context_, req.uri)
                               : SchemeResponse{405, {{"Content-Type", "text/plain"}}, "method not allowed"};
  for (auto& p : builder_.plugins)
    for (auto& [name, handler] : p.schemes)
      if (name == scheme) return handler(*this, req);
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

std::expected<void, std::string> GtkApp::create_window(const WindowDef& def) {
  if (find(def.label)) return std::unexpected("a window labelled " + def.label + " already exists");
  auto w = std::make_unique<Win>();
  w->app = this;
  w->def = def;
  w->bridge = own_page(def.url);

  auto part = web_view_part();
  if (!part) return std::unexpected(part.error());
  web_ = *part;
  std::vector<std::string> schemes{kPageScheme};
  for (const auto& p : builder_.plugins)
    for (const auto& sch : p.schemes) schemes.push_back(sch.first);
  GtkWidget* view = web_->create(*this, w->def, w->bridge, schemes);
  if (!view) return std::unexpected(std::string("the web view could not be created"));
  w->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  // A resizable window, its minimum included, fits the work area it opens on; the page lays
  // itself out for whatever size that leaves.
  int width = def.width, height = def.height;
  std::optional<std::pair<int, int>> min_size = def.min_size;
  if (def.resizable) w->work_area = opening_work_area();
  if (w->work_area) {
    width = std::min(width, w->work_area->width);
    height = std::min(height, w->work_area->height);
    if (min_size)
      min_size = std::pair{std::min(min_size->first, w->work_area->width), std::min(min_size->second, w->work_area->height)};
    g_signal_connect(window, "map-event", G_CALLBACK(fit_frame_cb), w.get());
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (min_size) set_min_size(GTK_WINDOW(window), min_size->first, min_size->second);
  gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
  // A window that cannot be resized takes its content's request, not the default size (GTK
  // would give a 170 px high one 200 px): the web view asks for exactly its inner size.
  if (!def.resizable) gtk_widget_set_size_request(view, def.width, def.height);
  gtk_window_set_deletable(GTK_WINDOW(window), def.closable);
  if (def.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (def.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (!context_.window_icon.rgba.empty()) {
    const auto& icon = context_.window_icon;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                             GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pb);
    g_object_unref(pb);
  }
  if (!def.minimisable || !def.maximisable) {
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       auto* win = static_cast<Win*>(data);
                       int f = GDK_FUNC_ALL;
                       if (!win->def.minimisable) f |= GDK_FUNC_MINIMIZE;
                       if (!win->def.maximisable) f |= GDK_FUNC_MAXIMIZE;
                       // With GDK_FUNC_ALL set, the flags listed are the ones taken away.
                       gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(f));
                     }),
                     w.get());
  }
  if (!def.closable)
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Win*>(data);
                     win->app->window_destroyed(win);
                   }),
                   w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto hooks = static_cast<Win*>(data)->focus_hooks;
                     for (auto& h : hooks) h(true);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto hooks = static_cast<Win*>(data)->focus_hooks;
                     for (auto& h : hooks) h(false);
                     return FALSE;
                   }),
                   w.get());
  // The configured windows carry the application menu above their web view.
  if (context_.window(def.label)) {
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), w->box);
    gtk_box_pack_end(GTK_BOX(w->box), view, TRUE, TRUE, 0);
    attach_menu(w.get());
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }
  web_->load(w->view, def.url);
  windows_.push_back(std::move(w));
  return {};
}

void menu_item_cb(GtkMenuItem* m, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "zarn-id"));
  static_cast<GtkApp*>(self)->menu_activated(id ? id : "");
}

GtkWidget* GtkApp::build_menu_item(const MenuItem& item, GtkAccelGroup* accel) {
  if (item.separator()) return gtk_separator_menu_item_new();
  GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
  if (item.submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const auto& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_menu_item(child, accel));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
    return mi;
  }
  g_object_set_data_full(G_OBJECT(mi), "zarn-id", g_strdup(item.id.c_str()), g_free);
  g_signal_connect(mi, "activate", G_CALLBACK(menu_item_cb), this);
  guint key = 0;
  GdkModifierType mods{};
  if (accel && !item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods))
    gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  return mi;
}

void GtkApp::attach_menu(Win* w) {
  if (!w->box) return;
  if (w->menu_bar) {
    gtk_widget_destroy(w->menu_bar);
    w->menu_bar = nullptr;
  }
  if (w->accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
    g_object_unref(w->accel);
    w->accel = nullptr;
  }
  if (menu_.empty()) return;
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
  w->menu_bar = gtk_menu_bar_new();
  for (const auto& item : menu_) gtk_menu_shell_append(GTK_MENU_SHELL(w->menu_bar), build_menu_item(item, w->accel));
  // A closed menu uncovers part of the web view, which X reports as exposed but WebKit does
  // not draw again on its own: the view is redrawn in full.
  g_signal_connect_swapped(w->menu_bar, "deactivate", G_CALLBACK(gtk_widget_queue_draw), w->view);
  gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menu_bar);
}

std::expected<void, std::string> GtkApp::set_menu(const std::vector<MenuItem>& menu) {
  menu_ = menu;
  for (const auto& w : windows_) attach_menu(w.get());
  return {};
}

void GtkApp::message_dialog(DialogDef dialog, DialogAnswer answer) {
  auto shared = std::make_shared<DialogAnswer>(std::move(answer));
  if (post([dialog = std::move(dialog), shared] {
        GtkWidget* d = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
        for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
          gtk_dialog_add_button(GTK_DIALOG(d), dialog.buttons[i].c_str(), static_cast<gint>(i));
        if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
        struct Pending {
          std::vector<std::string> buttons;
          std::shared_ptr<DialogAnswer> answer;
        };
        auto* pending = new Pending{dialog.buttons, shared};
        g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                                auto* p = static_cast<Pending*>(data);
                                std::optional<std::string> pressed;
                                if (response >= 0 && static_cast<std::size_t>(response) < p->buttons.size())
                                  pressed = p->buttons[static_cast<std::size_t>(response)];
                                auto answer = std::exchange(p->answer, nullptr);
                                gtk_widget_destroy(GTK_WIDGET(dlg));
                                if (answer && *answer) (*answer)(pressed);
                              }),
                              pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                              static_cast<GConnectFlags>(0));
        // The server's time is read through a property change on the dialog's window.
        gtk_widget_add_events(d, GDK_PROPERTY_CHANGE_MASK);
        gtk_widget_show_all(d);
        if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0)) {
          gtk_widget_grab_focus(first);
          gtk_widget_grab_default(first);
        }
        // Shown by a check the user may not have started: asked for as of now, so that a
        // window manager's focus-stealing rule does not leave it without the keyboard.
        guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        if (GdkWindow* gw = gtk_widget_get_window(d); gw && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
#endif
        gtk_window_present_with_time(GTK_WINDOW(d), now);
      }))
    return;
  if (*shared) (*shared)(std::nullopt);
}

std::expected<void, std::string> GtkApp::set_tray(const TrayDef& tray) {
  if (tray.icon.rgba.size() != static_cast<std::size_t>(tray.icon.width) * tray.icon.height * 4)
    return std::unexpected(std::string("the tray image has the wrong size"));
  if (tray_dir_.empty()) {
    GError* err = nullptr;
    // A private folder (mode 0700, unpredictable name) for the icon file.
    gchar* dir = g_dir_make_tmp("zarn-tray-XXXXXX", &err);
    if (!dir) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected("could not create the tray icon folder: " + msg);
    }
    tray_dir_ = dir;
    g_free(dir);
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(tray.icon.rgba.data()),
                                           GDK_COLORSPACE_RGB, TRUE, 8, tray.icon.width, tray.icon.height,
                                           tray.icon.width * 4, nullptr, nullptr);
  const std::string file = tray_dir_ + "/" + tray.id + ".png";
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("could not write the tray icon: " + msg);
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray.menu) {
    GtkWidget* mi = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator()) {
      g_object_set_data_full(G_OBJECT(mi), "zarn-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(menu_item_cb), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);

  if (!indicator_) {
    indicator_ = app_indicator_new(tray.id.c_str(), tray.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
  }
  app_indicator_set_icon_theme_path(indicator_, tray_dir_.c_str());
  app_indicator_set_icon_full(indicator_, tray.id.c_str(), tray.tooltip.c_str());
  app_indicator_set_title(indicator_, tray.tooltip.c_str());
  // The indicator opens its menu on any click; there is no handler for the icon itself.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_menu_ = menu;
  return {};
}

}  // namespace

namespace {

std::expected<App*, std::string> build(Builder builder, Context context) {
  // GDK probes OpenGL as it opens the display, which maps the GL driver: tens of MiB with a
  // software rasteriser. A process that starts with its tray icon only opens the display
  // with GL off, then reads GDK's GL setting again as it was given: GL is then set up only
  // when something asks for it, as the first web view does, and that view gets what a
  // windowed start's gets. The process's children never see the setting.
  std::optional<std::string> gl_setting;
  if (builder.windowless) {
    if (const char* v = std::getenv("GDK_GL")) gl_setting = v;
    ::setenv("GDK_GL", "disable", 1);
  }
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (builder.windowless) {
    // GDK reads the variable only where it is set, and an empty one is its default. The
    // program name is not set yet, so the window class GDK derives from it again is the same.
    ::setenv("GDK_GL", gl_setting ? gl_setting->c_str() : "", 1);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (opened) gdk_pre_parse_libgtk_only();
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (gl_setting)
      ::setenv("GDK_GL", gl_setting->c_str(), 1);
    else
      ::unsetenv("GDK_GL");
  }
  if (!opened) return std::unexpected(std::string("cannot open the display"));
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  auto* app = new GtkApp(std::move(builder), std::move(context));  // lives until the process ends
  if (auto r = app->setup(); !r) return std::unexpected(r.error());
  return app;
}

[[noreturn]] void run(App* app, RunEventHandler on_event) {
  static_cast<GtkApp*>(app)->run(std::move(on_event));
  std::abort();
}

const GtkBackend kBackend{&build, &run};

}  // namespace
}  // namespace platform::shell

extern "C" __attribute__((visibility("default"))) const platform::shell::GtkBackend* zarn_shell_gtk_backend() {
  return &platform::shell::kBackend;
}
