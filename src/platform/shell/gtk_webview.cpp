// The WebKitGTK 4.1 web views of the GTK backend: the web context with our schemes, the
// page bridge and the navigation filter.
#include "platform/shell/gtk_webview.hpp"

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/shell/gl_probe.hpp"

namespace platform::shell {
namespace {

constexpr const char* kBridgeHandler = "zarnBridge";

// What a web view's signals carry: its owner, its window definition and the view.
struct ViewData {
  WebViewHost* host;
  const WindowDef* def;
  WebKitWebView* view;
  int width = -1, height = -1;  // the last allocation
  guint restyle = 0;            // the pending restyle after a size change
  ~ViewData() {
    if (restyle) g_source_remove(restyle);
  }
};

// WebKit may not re-evaluate a page's viewport media queries when the view shrinks (a page
// with CSS containers keeps its wide layout), so once the size has settled the view's style
// environment is changed and back: the page's style is then resolved against its new size.
constexpr guint kRestyleDelayMs = 120;

gboolean restyle_cb(gpointer p) {
  auto* d = static_cast<ViewData*>(p);
  d->restyle = 0;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(d->view);
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new("", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(ucm, sheet);
  webkit_user_content_manager_remove_style_sheet(ucm, sheet);
  webkit_user_style_sheet_unref(sheet);
  return G_SOURCE_REMOVE;
}

void size_allocate_cb(GtkWidget*, GdkRectangle* a, gpointer p) {
  auto* d = static_cast<ViewData*>(p);
  if (a->width == d->width && a->height == d->height) return;
  const bool first = d->width < 0;
  d->width = a->width;
  d->height = a->height;
  if (first) return;
  if (d->restyle) g_source_remove(d->restyle);
  d->restyle = g_timeout_add(kRestyleDelayMs, restyle_cb, d);
}

struct SchemeData {
  WebViewHost* host;
  std::string scheme;
};

void on_scheme_request(WebViewHost& host, const std::string& scheme, WebKitURISchemeRequest* request) {
  // A handler may close the request's own window; the request must outlive that.
  g_object_ref(request);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.webview = host.label_of(GTK_WIDGET(webkit_uri_scheme_request_get_web_view(request)));

  SchemeResponse res = host.answer_scheme(scheme, req);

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
  g_object_unref(request);
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  on_scheme_request(*d->host, d->scheme, request);
}

// One web context for the process, made with the first web view.
WebKitWebContext* web_context(WebViewHost& host, const std::vector<std::string>& schemes) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  context = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  for (const auto& s : schemes) {
    webkit_web_context_register_uri_scheme(context, s.c_str(), scheme_cb, new SchemeData{&host, s},
                                           [](gpointer d) { delete static_cast<SchemeData*>(d); });
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.c_str());
  }
  return context;
}

// The message's own value and context belong to WebKit and are valid only while the handler
// runs; replies, however late, are built in a context of ours. Main thread only.
JSCContext* reply_context() {
  static JSCContext* js = jsc_context_new();
  return js;
}

void on_bridge_message(const ViewData& d, JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  App& app = d.host->host_app();
  Reply channel([&app, reply](bool ok, std::string text) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                              : Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                                           Json::error_handler_t::replace);
    if (!app.post([reply, envelope = std::move(envelope)] {
          JSCValue* v = jsc_value_new_string(reply_context(), envelope.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(reply);
        }))
      return;  // the loop has ended; nobody is waiting any more
  });

  // Only pages of our own origin may call commands.
  const char* uri = webkit_web_view_get_uri(d.view);
  if (!uri || !own_page(uri)) {
    channel.reject("this page may not call commands");
    return;
  }
  Invoke call;
  call.webview = d.def->label;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const bool read = read_command_call(text ? text : "", call);
  g_free(text);
  if (!read) {
    channel.reject("malformed command call");
    return;
  }
  call.reply = std::move(channel);
  d.host->invoke(std::move(call));
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const WindowDef& def = *static_cast<ViewData*>(data)->def;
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
  const bool allowed = def.allow_navigation ? def.allow_navigation(target)
                                            : target.starts_with(def.url.substr(0, def.url.find('/', def.url.find("://") + 3)));
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* create(WebViewHost& host, const WindowDef& def, bool bridge, const std::vector<std::string>& schemes) {
  WebKitWebContext* context = web_context(host, schemes);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (bridge) {
    const gchar* allow[] = {"zarn://localhost/*", nullptr};
    std::string script(bridge_script());
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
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
  // Compositing on a software rasteriser compiles its shaders on the CPU: seconds before the
  // first frame. Without GL, or with software GL, the views draw without it.
  if (window_gl() != GlKind::Hardware)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!view) {
    g_object_unref(ucm);
    return nullptr;
  }
  // The view's signals share one record, freed with the view.
  auto* data = new ViewData{&host, &def, WEBKIT_WEB_VIEW(view)};
  g_object_set_data_full(G_OBJECT(view), "zarn-view", data, [](gpointer p) { delete static_cast<ViewData*>(p); });
  if (bridge)
    g_signal_connect(ucm, "script-message-with-reply-received::zarnBridge",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p) -> gboolean {
                       on_bridge_message(*static_cast<ViewData*>(p), value, reply);
                       return TRUE;  // answered now or later through the reference on the reply
                     }),
                     data);
  g_object_unref(ucm);
  if (!def.file_drop) gtk_drag_dest_unset(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), data);
  g_signal_connect(view, "size-allocate", G_CALLBACK(size_allocate_cb), data);
  return view;
}

void load(GtkWidget* view, const std::string& uri) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str()); }

void evaluate(GtkWidget* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void clear_data(GtkWidget* view, std::function<void(std::expected<void, std::string>)> done) {
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(view));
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

const WebViewPart kPart{&create, &load, &evaluate, &clear_data};

}  // namespace
}  // namespace platform::shell

extern "C" __attribute__((visibility("default"))) const platform::shell::WebViewPart* zarn_shell_webkit_part() {
  return &platform::shell::kPart;
}
