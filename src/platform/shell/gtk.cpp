// The GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator backend of the shell.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>

#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

constexpr const char* kBridgeHandler = "zarnBridge";

bool own_page(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

class GtkApp;

struct Win {
  GtkApp* app = nullptr;
  WindowDef def;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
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

class GtkApp final : public App {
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

  Win* find(WebKitWebView* view) const {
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
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    if (!name.empty()) g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
  }

  void clear_browsing_data(std::string_view label,
                           std::function<void(std::expected<void, std::string>)> done) override {
    Win* w = find(label);
    if (!w) {
      (void)post([done = std::move(done), l = std::string(label)] { done(std::unexpected("no window labelled " + l)); });
      return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(w->view);
    auto* job = new std::function<void(std::expected<void, std::string>)>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<void, std::string>)>> job(
              static_cast<std::function<void(std::expected<void, std::string>)>*>(data));
          GError* err = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err)) {
            (*job)({});
          } else {
            std::string msg = err ? err->message : "unknown error";
            g_clear_error(&err);
            (*job)(std::unexpected(msg));
          }
        },
        job);
  }

  std::expected<void, std::string> evaluate_script(std::string_view label, std::string_view script) override {
    Win* w = find(label);
    if (!w) return std::unexpected("no window labelled " + std::string(label));
    std::string text(script);
    webkit_web_view_evaluate_javascript(w->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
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
        if (w->bridge)
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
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

  void on_bridge_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(const std::string& scheme, WebKitURISchemeRequest* request);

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

  WebKitWebContext* web_context();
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
  WebKitWebContext* web_context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::string tray_dir_;
};

struct SchemeData {
  GtkApp* app;
  std::string scheme;
};

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  d->app->on_scheme_request(d->scheme, request);
}

void GtkApp::on_scheme_request(const std::string& scheme, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (Win* w = find(webkit_uri_scheme_request_get_web_view(request))) req.webview = w->def.label;

  SchemeResponse res;
  if (scheme == kPageScheme) {
    res = req.method == "GET" ? serve_page(context_, req.uri)
                              : SchemeResponse{405, {{"Content-Type", "text/plain"}}, "method not allowed"};
  } else {
    bool found = false;
    for (auto& p : builder_.plugins)
      for (auto& [name, handler] : p.schemes)
        if (!found && name == scheme) {
          res = handler(*this, req);
          found = true;
        }
    if (!found) res = {404, {{"Content-Type", "text/plain"}}, "not found"};
  }

  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* GtkApp::web_context() {
  if (web_context_) return web_context_;
  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  std::vector<std::string> schemes{kPageScheme};
  for (auto& p : builder_.plugins)
    for (auto& s : p.schemes) schemes.push_back(s.first);
  for (const auto& s : schemes) {
    webkit_web_context_register_uri_scheme(web_context_, s.c_str(), scheme_cb, new SchemeData{this, s},
                                           [](gpointer d) { delete static_cast<SchemeData*>(d); });
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
  }
  return web_context_;
}

void bridge_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  const bool allowed = w->def.allow_navigation ? w->def.allow_navigation(target)
                                               : target.starts_with(w->def.url.substr(0, w->def.url.find('/', w->def.url.find("://") + 3)));
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::expected<void, std::string> GtkApp::create_window(const WindowDef& def) {
  if (find(def.label)) return std::unexpected("a window labelled " + def.label + " already exists");
  auto w = std::make_unique<Win>();
  w->app = this;
  w->def = def;
  w->bridge = own_page(def.url);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (w->bridge) {
    const gchar* allow[] = {"zarn://localhost/*", nullptr};
    std::string script(bridge_script());
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::zarnBridge", G_CALLBACK(bridge_message_cb),
                     w.get());
  }

  WebKitSettings* settings = webkit_settings_new();
#ifdef ZARN_DEVELOPER_EXTRAS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  if (!view) return std::unexpected(std::string("the web view could not be created"));
  w->view = WEBKIT_WEB_VIEW(view);
  if (!def.file_drop) gtk_drag_dest_unset(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), w.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
  if (def.min_size) {
    GdkGeometry g{};
    g.min_width = def.min_size->first;
    g.min_height = def.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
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
  webkit_web_view_load_uri(w->view, def.url.c_str());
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
        gtk_widget_show_all(d);
        if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0)) gtk_widget_grab_focus(first);
        gtk_window_present(GTK_WINDOW(d));
      }))
    return;
  if (*shared) (*shared)(std::nullopt);
}

void bridge_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->app->on_bridge_message(w, value, reply);
}

void GtkApp::on_bridge_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  Reply channel([this, js, reply](bool ok, std::string text) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                              : Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                                           Json::error_handler_t::replace);
    if (!post([js, reply, envelope = std::move(envelope)] {
          JSCValue* v = jsc_value_new_string(js, envelope.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        }))
      return;  // the loop has ended; nobody is waiting any more
  });

  // Only pages of our own origin may call commands.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !own_page(uri)) {
    channel.reject("this page may not call commands");
    return;
  }
  Invoke call;
  call.webview = w->def.label;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  Json message = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    channel.reject("malformed command call");
    return;
  }
  call.command = message["command"].get<std::string>();
  call.args = message.contains("args") ? message["args"] : Json::object();
  call.reply = std::move(channel);
  handle_invoke(std::move(call));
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
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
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
