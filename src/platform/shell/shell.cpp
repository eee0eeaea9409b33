/*
 * Backend-independent parts of the shell: reading a page's command call, the reply channel that
 * answers it, the App helpers for menus, commands and setup, and serving the compiled-in pages. A
 * page request goes through serve_page, which finds the page by path, Brotli-decodes it and, for
 * HTML, attaches the policy page_csp builds. A command call is read into an Invoke by
 * read_command_call, handle_invoke passes it to the builder's handler, and its Reply delivers one
 * answer through its sink, rejecting on destruction if none was given.
 */
#include "platform/shell/shell.hpp"

#include <brotli/decode.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "strict_json/strict.hpp"

namespace platform::shell {

bool read_command_call(std::string_view text, Invoke& call) {
  Json message = strict_json::parse_bounded<Json>(text);
  // Anything other than a JSON object, such as an array or a bare string, is not a command call.
  if (!message.is_object()) return false;
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return false;
  call.command = command->get<std::string>();
  const auto args = message.find("args");
  // Any JSON value is taken as args, not only an object; only a missing key becomes an empty
  // object.
  call.args = args == message.end() ? Json::object() : std::move(*args);
  return true;
}

// Linear search; when two pages share a path, the first one listed is served.
const Page* PageTable::find(std::string_view path) const {
  for (const auto& p : pages)
    if (p.path == path) return &p;
  return nullptr;
}

// Linear search; with duplicate labels the first definition is returned.
const WindowDef* Context::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// A moved-from Reply has no state, so only the Reply that still owns the channel can send this
// automatic rejection.
Reply::~Reply() {
  if (state_ && !state_->done.load()) reject("the command ended without a reply");
}

void Reply::resolve(const Json& value) {
  // exchange(true) lets exactly one resolve or reject through, even when called from several
  // threads; later calls are ignored.
  if (!state_ || state_->done.exchange(true)) return;
  std::string text;
  try {
    // Compact output with no indent, non-ASCII kept as is, and invalid UTF-8 replaced rather than
    // thrown on. The done flag is already set, so if dump still throws, the call is answered with
    // a rejection instead.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    state_->sink(false, std::string("the reply could not be written as JSON: ") + e.what());
    return;
  }
  state_->sink(true, std::move(text));
}

void Reply::reject(std::string text) {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(false, std::move(text));
}

// A default-constructed or moved-from Reply counts as answered, since it can no longer send
// anything.
bool Reply::answered() const { return !state_ || state_->done.load(); }

bool App::has_window(std::string_view label) const {
  for (const auto& l : webview_windows())
    if (l == label) return true;
  return false;
}

std::vector<MenuItem> App::default_menu() const {
  MenuItem app_menu;
  app_menu.text = context_.product_name;
  app_menu.submenu = true;
  app_menu.items = {MenuItem{kAboutItem, "About " + context_.product_name, "", {}, false}, MenuItem{},
                    MenuItem{kQuitItem, "Quit " + context_.product_name, "CmdOrCtrl+Q", {}, false}};
  return {app_menu};
}

void App::on_menu_event(MenuHandler handler) {
  std::lock_guard lock(menu_mutex_);
  menu_handlers_.push_back(std::move(handler));
}

void App::dispatch_menu_event(const MenuEvent& ev) {
  std::vector<MenuHandler> handlers;
  {
    std::lock_guard lock(menu_mutex_);
    // Handlers are copied under the lock and called without it, so a handler may register another
    // one without deadlocking; a handler added during dispatch sees only later events.
    handlers = menu_handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
}

void App::handle_invoke(Invoke call) {
  // The name is copied first because the handler gets the call by reference and may move from it,
  // the reply included.
  const std::string name = call.command;
  if (builder_.invoke && builder_.invoke(*this, call)) return;
  call.reply.reject("command " + base::text::excerpt(name) + " not found");
}

std::expected<void, std::string> App::run_setup() {
  // Plug-ins run in registration order; the first failure stops the rest and the application's
  // setup callback never runs.
  for (auto& p : builder_.plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(*this); !r)
      return std::unexpected("plug-in " + p.name + " failed to set up: " + r.error());
  }
  if (builder_.setup) return builder_.setup(*this);
  return {};
}

// Example: policy "default-src 'self'; script-src 'self'" with table hash 'sha256-A' gives
// "default-src 'self'; script-src 'self' 'sha256-A'". Directives are split on ';' and trimmed of
// spaces only, and empty ones are dropped.
std::string page_csp(const Context& context, const Page& page) {
  std::string extra;
  for (const auto& h : context.pages.script_hashes) extra += " " + h;
  if (!page.csp_extra.empty()) extra += " " + std::string(page.csp_extra);
  std::string out;
  std::string_view rest = context.csp;
  bool added = false;
  while (!rest.empty()) {
    auto cut = rest.find(';');
    std::string_view d = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    if (!out.empty()) out += "; ";
    out += d;
    // Only the first script-src directive is extended; the exact-or-space test keeps
    // script-src-elem and similar names from matching.
    if (!added && (d == "script-src" || d.starts_with("script-src "))) {
      out += extra;
      added = true;
    }
  }
  // With no script-src directive, one is appended with 'self' plus the additions; with nothing to
  // add, the policy stays as configured.
  if (!added && !extra.empty()) out += (out.empty() ? "script-src 'self'" : "; script-src 'self'") + extra;
  return out;
}

namespace {

// Decodes the whole stream in 64 KiB chunks, looping while the decoder reports that it needs more
// output space.
std::expected<std::string, std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected("out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  char buf[65536];
  BrotliDecoderResult r;
  do {
    auto* next_out = reinterpret_cast<uint8_t*>(buf);
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string err;
  if (r == BROTLI_DECODER_RESULT_ERROR)
    err = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
  else if (r != BROTLI_DECODER_RESULT_SUCCESS)
    err = "truncated stream";
  BrotliDecoderDestroyInstance(st);
  if (!err.empty()) return std::unexpected("the stored page is damaged: " + err);
  return out;
}

SchemeResponse plain(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

}  // namespace

SchemeResponse serve_page(const Context& context, std::string_view uri) {
  // zarn://localhost/path?query#fragment
  const std::string_view origin = kPageOrigin;
  if (!uri.starts_with(origin)) return plain(404, "not found");
  std::string_view path = uri.substr(origin.size());
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // A bare origin with no path gets 404, because no page is chosen by default.
  if (path.empty() || path.front() != '/') return plain(404, "not found");
  const Page* page = context.pages.find(path);
  if (!page) return plain(404, "not found");
  auto body = brotli_decode(page->brotli);
  // A page that fails to decode is answered with 500 and the decoder's message as plain text.
  if (!body) return plain(500, body.error());
  SchemeResponse res;
  res.status = 200;
  res.headers.emplace_back("Content-Type", std::string(page->mime));
  // Only HTML pages carry the policy; other types get their content type and nosniff.
  if (page->mime.starts_with("text/html"))
    res.headers.emplace_back("Content-Security-Policy", page_csp(context, *page));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.body = std::move(*body);
  return res;
}

// The script does nothing if the bridge is already installed or the zarnBridge message handler is
// absent. Events reach listeners through the hidden, non-writable __zarnBridgeEmit, and an
// exception thrown by one listener is rethrown asynchronously so the remaining listeners still
// run.
std::string_view bridge_script() {
  // Frozen global with invoke and listen. Replies arrive as a JSON envelope so that a
  // rejection carries the error sentence itself, not an Error object.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.ZARN_BRIDGE) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarnBridge;
  if (!handler) return;
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('the arguments cannot be sent: ' + String(e && e.message || e));
    }
    return new Promise(function (resolve, reject) {
      handler.postMessage(message).then(function (text) {
        var r;
        try { r = JSON.parse(text); } catch (e) { reject('unreadable reply'); return; }
        if (r.ok) resolve(r.value); else reject(String(r.error));
      }, function (e) { reject(String(e && e.message || e)); });
    });
  }
  function listen(event, fn) {
    if (typeof fn !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, fn);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(id);
    });
  }
  function emit(event, payload) {
    var set = listeners.get(String(event));
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__zarnBridgeEmit', { value: emit, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'ZARN_BRIDGE', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: true
  });
})();
)JS";
  return kScript;
}

std::vector<std::string> process_arguments() {
  // The file is NUL-separated; if it cannot be read, the result is empty.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    // Each NUL ends an argument, so empty arguments are kept as empty strings.
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A final piece with no terminating NUL is kept only when it is non-empty.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace platform::shell
