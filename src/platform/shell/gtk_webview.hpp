// The web-view half of the GTK backend. WebKitGTK lives in a module of its own,
// "zarn-shell-webkit.so" beside the window module, which the window module loads when it
// makes its first web view: a process that only shows its tray icon never maps WebKit.
// Included by the two modules only; it names no WebKit type.
#pragma once
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// What a web view asks of the application that owns it, on the main thread.
class WebViewHost {
 public:
  virtual App& host_app() = 0;
  // The label of the window that holds `view`; empty when it holds none of ours.
  virtual std::string label_of(GtkWidget* view) const = 0;
  // The answer to a request for our page scheme or a plug-in's scheme.
  virtual SchemeResponse answer_scheme(const std::string& scheme, const SchemeRequest& request) = 0;
  // A page command call from one of our own pages.
  virtual void invoke(Invoke call) = 0;

 protected:
  ~WebViewHost() = default;
};

struct WebViewPart {
  // A web view for `def` (which outlives the view), offering the page bridge when `bridge`
  // is set, in the one web context that serves `schemes`; nullptr when WebKit refuses it.
  GtkWidget* (*create)(WebViewHost& host, const WindowDef& def, bool bridge, const std::vector<std::string>& schemes);
  void (*load)(GtkWidget* view, const std::string& uri);
  void (*evaluate)(GtkWidget* view, const std::string& script);
  // `done` runs on the main thread.
  void (*clear_data)(GtkWidget* view, std::function<void(std::expected<void, std::string>)> done);
};

// Whether `uri` is a page of our own origin.
inline bool own_page(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

}  // namespace platform::shell

extern "C" const platform::shell::WebViewPart* zarn_shell_webkit_part();
