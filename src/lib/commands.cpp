/*
 * Builds the table of page commands the shell can call and dispatches each call by name. Each
 * Command pairs a name, a Lane and a decoder; the decoder checks the call's JSON arguments and
 * returns the Work to run. handle looks the name up, decodes, runs the work and resolves or
 * rejects the call's Reply with the result. Main-lane commands decode and run on the calling
 * thread. The others decode in a runtime task and run on the blocking pool, and guarded ones hold
 * a BusyGuard while their work runs. The args helpers word every argument error the same way,
 * naming the command and the key.
 */
#include "lib/commands.hpp"

#include <memory>

#include "allowance/allowance.hpp"
#include "auth/sign_in.hpp"
#include "hub/connections.hpp"
#include "hub/live.hpp"
#include "platform/open_url.hpp"
#include "lib/busy.hpp"
#include "lib/install_commands.hpp"
#include "lib/shelf.hpp"
#include "lib/runtime.hpp"
#include "zarn_config.hpp"

namespace lib {

using platform::shell::App;
using platform::shell::Invoke;
using platform::shell::Reply;

namespace args {
namespace {

// Every numeric kind falls to the default, so integer, unsigned and floating values all read as "a
// number" in messages.
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// Gives null both when args is not an object and when the key is absent, so callers report either
// case as a missing argument.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view key, std::string_view command) {
  return "command " + std::string(command) + " needs the argument " + std::string(key);
}

std::string mistyped(std::string_view key, std::string_view command, const char* want, const Json& got) {
  return "command " + std::string(command) + ": the argument " + std::string(key) + " must be " +
         want + ", not " + kind_of(got);
}

}  // namespace

std::expected<std::string, std::string> text(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = member(args, key);
  // A null value counts as missing, so {"url": null} gets the "needs the argument" message rather
  // than a type error.
  if (!v || v->is_null()) return std::unexpected(missing(key, command));
  if (!v->is_string()) return std::unexpected(mistyped(key, command, "a string", *v));
  return v->get<std::string>();
}

std::expected<bool, std::string> flag(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::unexpected(missing(key, command));
  // There is no coercion: 1 or "true" is rejected as mistyped.
  if (!v->is_boolean()) return std::unexpected(mistyped(key, command, "true or false", *v));
  return v->get<bool>();
}

std::expected<bool, std::string> optional_flag(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = member(args, key);
  // Absent or null reads as false, but a present value of another type still fails, e.g. {"force":
  // "yes"} rejects with "must be true or false, not a string".
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return std::unexpected(mistyped(key, command, "true or false", *v));
  return v->get<bool>();
}

}  // namespace args

// Returns the table so that adds can chain. A duplicate name is kept, but find returns the first
// one added, so the later one is never reached.
CommandTable& CommandTable::add(Command command) {
  commands_.push_back(std::move(command));
  return *this;
}

// Linear search by exact name; the first match wins, and null means the shell should try
// elsewhere.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

namespace {

// Resolves with the JSON on success and rejects with the error text otherwise.
void answer(Reply& reply, CommandResult result) {
  if (result)
    reply.resolve(*result);
  else
    reply.reject(std::move(result.error()));
}

}  // namespace

bool CommandTable::handle(App& app, Invoke& call) const {
  const Command* cmd = find(call.command);
  // An unknown name returns false with the call's reply untouched. Every later path returns true
  // after the reply has been moved out, so this table now owns the answer.
  if (!cmd) return false;

  if (cmd->lane == Lane::main) {
    // The reply is taken before decoding, so a throw from the decoder or the work is still
    // answered by the catch below.
    Reply reply = std::move(call.reply);
    try {
      auto work = cmd->decode(app, call.args);
      if (!work) {
        reply.reject(std::move(work.error()));
        return true;
      }
      answer(reply, (*work)());
    } catch (const std::exception& e) {
      reply.reject(std::string("command ") + cmd->name + " failed: " + e.what());
    }
    return true;
  }

  // Everything else: a task decodes the arguments, then the blocking pool runs the work.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  const bool guarded = cmd->lane == Lane::guarded;
  // The reply is shared by the task and both completion callbacks because whichever path finishes
  // must answer it. cmd points into this table and app is held by reference, so both must outlive
  // the task.
  Runtime::global().spawn(
      [cmd, &app, args = std::move(call.args), reply, guarded] {
        auto work = cmd->decode(app, args);
        if (!work) {
          reply->reject(std::move(work.error()));
          return;
        }
        // Carries the work's result from the pool thread to the completion callback. It starts as
        // an empty error and is overwritten when the body returns.
        auto slot = std::make_shared<CommandResult>(std::unexpected(std::string()));
        // Wrapping the decoded work keeps the BusyGuard to the blocking run only, not to decoding.
        Work body = guarded ? Work([w = std::move(*work)]() -> CommandResult {
          BusyGuard guard;  // released when the work returns or unwinds
          return w();
        })
                            : std::move(*work);
        Runtime::global().spawn_blocking(
            [body = std::move(body), slot] { *slot = body(); },
            [reply, slot](std::expected<void, std::string> ran) {
              // A failure reported by the pool itself wins over whatever the slot holds.
              if (!ran) {
                reply->reject(std::move(ran.error()));
                return;
              }
              answer(*reply, std::move(*slot));
            });
      },
      [reply](std::expected<void, std::string> ran) {
        // Only a failure of the task itself is answered here. On success the task either rejected
        // the arguments or handed the reply on to the blocking job.
        if (!ran) reply->reject(std::move(ran.error()));
      });
  return true;
}

std::string connections_page(std::string_view fragment) {
  // For example, the fragment "#approvals" gives kIdOrigin followed by
  // "/account/connections#approvals".
  return std::string(zarn_config::kIdOrigin) + "/account/connections" + std::string(fragment);
}

namespace {

using Decoded = std::expected<Work, std::string>;

// Maps the outcome of opening a URL to a reply: null on success, the error text otherwise.
CommandResult opened(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

Command open_url_cmd() {
  return {"open_url_cmd", Lane::main, [](App&, const Json& a) -> Decoded {
            auto url = args::text(a, "url", "open_url_cmd");
            if (!url) return std::unexpected(url.error());
            return Work([url = *url] { return open_url_cmd_body(url); });
          }};
}

Command open_account_page(std::string name, std::string fragment) {
  // The fragment is captured per command, and the call's arguments are ignored, so each registered
  // name opens one fixed page.
  return {name, Lane::main, [fragment](App&, const Json&) -> Decoded {
            return Work([fragment] { return opened(platform::open_url(connections_page(fragment))); });
          }};
}

Command app_version() {
  return {"app_version", Lane::main, [](App&, const Json&) -> Decoded {
            return Work([]() -> CommandResult { return Json(zarn_config::kVersion); });
          }};
}

Command shelf_load() {
  return {"shelf_load", Lane::pool, [](App&, const Json& a) -> Decoded {
            // Required, though every load is the same full load.
            if (auto refresh = args::flag(a, "refresh", "shelf_load"); !refresh)
              return std::unexpected(refresh.error());
            // The refresh value is checked but not passed on, so true and false both load the same
            // full shelf.
            return Work([]() -> CommandResult { return to_json(shelf()); });
          }};
}

Command app_exists_cmd() {
  // The command is registered as "app_exists", not under the builder's name; pages must use that
  // name.
  return {"app_exists", Lane::pool, [](App&, const Json& a) -> Decoded {
            auto slug = args::text(a, "slug", "app_exists");
            if (!slug) return std::unexpected(slug.error());
            return Work([slug = *slug]() -> CommandResult {
              auto r = app_exists(slug);
              if (!r) return std::unexpected(r.error());
              return Json(*r);
            });
          }};
}

Command preflight_cmd() {
  return {"preflight_cmd", Lane::pool, [](App&, const Json& a) -> Decoded {
            auto slug = args::text(a, "slug", "preflight_cmd");
            if (!slug) return std::unexpected(slug.error());
            return Work([slug = *slug] { return preflight_cmd_body(slug); });
          }};
}

Command install_cmd() {
  // Guarded because the install runs under a BusyGuard. app is captured by reference so progress
  // events can be emitted to the pages while the work runs.
  return {"install_cmd", Lane::guarded, [](App& app, const Json& a) -> Decoded {
            auto slug = args::text(a, "slug", "install_cmd");
            if (!slug) return std::unexpected(slug.error());
            auto overwrite = args::flag(a, "overwrite", "install_cmd");
            if (!overwrite) return std::unexpected(overwrite.error());
            return Work([&app, slug = *slug, overwrite = *overwrite] {
              EmitEvent emit = [&app](const std::string& event, const nlohmann::ordered_json& payload) {
                app.emit(event, payload);  // delivery failures are the shell's to ignore
              };
              return install_cmd_body(slug, overwrite, emit);
            });
          }};
}

Command launch_cmd() {
  return {"launch_cmd", Lane::pool, [](App&, const Json& a) -> Decoded {
            auto slug = args::text(a, "slug", "launch_cmd");
            if (!slug) return std::unexpected(slug.error());
            // An absent "force" reads as false; a non-boolean one still fails the call.
            auto force = args::optional_flag(a, "force", "launch_cmd");
            if (!force) return std::unexpected(force.error());
            return Work([slug = *slug, force = *force] { return launch_cmd_body(slug, force); });
          }};
}

Command update_cmd() {
  return {"update_cmd", Lane::guarded, [](App&, const Json& a) -> Decoded {
            auto slug = args::text(a, "slug", "update_cmd");
            if (!slug) return std::unexpected(slug.error());
            // An absent "reinstall" reads as false; a non-boolean one still fails the call.
            auto reinstall = args::optional_flag(a, "reinstall", "update_cmd");
            if (!reinstall) return std::unexpected(reinstall.error());
            return Work([slug = *slug, reinstall = *reinstall] { return update_cmd_body(slug, reinstall); });
          }};
}

// Turns an auth result into its JSON reply, or passes its error through unchanged.
CommandResult status_reply(std::expected<auth::AuthStatus, std::string> status) {
  if (!status) return std::unexpected(status.error());
  return auth::to_json(*status);
}

Command auth_status_cmd() {
  return {"auth_status_cmd", Lane::pool, [](App&, const Json&) -> Decoded {
            return Work([]() -> CommandResult { return auth::to_json(auth::auth_status_cmd_body()); });
          }};
}

// Guarded: the relaunch into the menu bar waits for a sign-in until its reply is built.
Command sign_in_cmd() {
  return {"sign_in_cmd", Lane::guarded, [](App&, const Json&) -> Decoded {
            return Work([] { return status_reply(auth::sign_in_cmd_body()); });
          }};
}

Command sign_out_cmd() {
  return {"sign_out_cmd", Lane::pool, [](App&, const Json&) -> Decoded {
            return Work([] { return status_reply(auth::sign_out_cmd_body()); });
          }};
}

// live is a plain function pointer called afresh each time the work runs, so one builder serves
// both hub views.
Command hub_view_cmd(std::string name, hub::Json (*live)()) {
  return {name, Lane::pool, [live](App&, const Json&) -> Decoded {
            return Work([live]() -> CommandResult { return Json(live()); });
          }};
}

Command open_hub_url_cmd() {
  return {"open_hub_url_cmd", Lane::main, [](App&, const Json& a) -> Decoded {
            auto url = args::text(a, "url", "open_hub_url_cmd");
            if (!url) return std::unexpected(url.error());
            return Work([url = *url] { return opened(hub::open_hub_url(url)); });
          }};
}

// The allowance's JSON has its keys sorted; the reply keeps that order.
Command allowance_cmd() {
  return {"allowance_cmd", Lane::pool, [](App&, const Json&) -> Decoded {
            return Work([]() -> CommandResult { return Json(allowance::allowance_live()); });
          }};
}

Command redeem_voucher_cmd() {
  return {"redeem_voucher_cmd", Lane::pool, [](App&, const Json& a) -> Decoded {
            auto code = args::text(a, "code", "redeem_voucher_cmd");
            if (!code) return std::unexpected(code.error());
            return Work([code = *code]() -> CommandResult { return Json(allowance::redeem_voucher(code)); });
          }};
}

}  // namespace

// check_cmd is not part of this edition.
const CommandTable& app_commands() {
  // The function-local static builds the table once, on first use, and the language makes that
  // initialisation thread-safe. The eighteen names added below are all distinct, so the order of
  // adds affects only the order names() returns.
  static const CommandTable table = [] {
    CommandTable t;
    t.add(open_url_cmd())
        .add(shelf_load())
        .add(preflight_cmd())
        .add(app_exists_cmd())
        .add(install_cmd())
        .add(launch_cmd())
        .add(update_cmd())
        .add(app_version())
        .add(auth_status_cmd())
        .add(sign_in_cmd())
        .add(sign_out_cmd())
        .add(allowance_cmd())
        .add(redeem_voucher_cmd())
        .add(open_account_page("open_approvals_cmd", "#approvals"))
        .add(open_account_page("open_connect_assistant_cmd", "#connect"))
        .add(hub_view_cmd("learning_cmd", hub::learning_live))
        .add(hub_view_cmd("connections_cmd", hub::connections_live))
        .add(open_hub_url_cmd());
    return t;
  }();
  return table;
}

}  // namespace lib
