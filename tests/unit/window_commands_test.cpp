// The page command table and its runtime, on the fake shell.
#include <gtest/gtest.h>

#include <latch>
#include <regex>

#include <unistd.h>

#include "lib/busy.hpp"
#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "base/fatal.hpp"
#include "lib/run.hpp"
#include "lib/runtime.hpp"
#include "platform/shell/fake.hpp"
#include "strict_json/strict.hpp"
#include "support/support.hpp"
#include "zarn_config.hpp"

namespace zl = lib;
using platform::shell::FakeApp;
using platform::shell::Json;

namespace {

// Builds a fake app from the shared builder. When a table is given, every invoke goes to that
// table's handle; with no table, the builder keeps the handler app_builder gave it.
FakeApp make_app(const zl::CommandTable* table = nullptr) {
  platform::shell::Builder b = zl::app_builder();
  // The lambda keeps only the table pointer, so the table must outlive the app. In
  // BodiesOutcomesAndGuards this holds because `t` is declared before `app` and so is destroyed
  // after it.
  if (table) b.invoke_handler([table](platform::shell::App& app, platform::shell::Invoke& call) {
    return table->handle(app, call);
  });
  return FakeApp(std::move(b), *zl::build_context());
}

// One decoding case: the command name, its arguments as JSON text, and the exact sentence expected
// when decoding must fail.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* error;  // nullptr: decodes
};

TEST(CommandTable, ArgumentRules) {
  // The cases pin the argument rules. For a required argument, absent and null read alike as
  // "needs the argument". A wrong type names the type it got, e.g. "not a string". An optional
  // flag such as force or reinstall accepts absence and null. Arguments that are not an object,
  // like [1,2], read as a missing url. Commands with no arguments accept null. install_cmd reports
  // whichever of slug and overwrite is absent.
  const DecodeCase cases[] = {
      {"shelf_load", R"({})", "command shelf_load needs the argument refresh"},
      {"shelf_load", R"({"refresh":null})", "command shelf_load needs the argument refresh"},
      {"shelf_load", R"({"refresh":"yes"})",
       "command shelf_load: the argument refresh must be true or false, not a string"},
      {"shelf_load", R"({"refresh":true})", nullptr},
      {"shelf_load", R"({"refresh":false})", nullptr},
      {"preflight_cmd", R"({"slug":3})", "command preflight_cmd: the argument slug must be a string, not a number"},
      {"app_exists", R"({"slug":"x"})", nullptr},
      {"install_cmd", R"({"slug":"x"})", "command install_cmd needs the argument overwrite"},
      {"install_cmd", R"({"overwrite":true})", "command install_cmd needs the argument slug"},
      {"install_cmd", R"({"slug":"x","overwrite":false})", nullptr},
      {"launch_cmd", R"({"slug":"x"})", nullptr},
      {"launch_cmd", R"({"slug":"x","force":null})", nullptr},
      {"launch_cmd", R"({"slug":"x","force":1})", "command launch_cmd: the argument force must be true or false, not a number"},
      {"update_cmd", R"({"slug":"x"})", nullptr},
      {"update_cmd", R"({"slug":"x","reinstall":"no"})", "command update_cmd: the argument reinstall must be true or false, not a string"},
      {"open_url_cmd", R"({})", "command open_url_cmd needs the argument url"},
      {"open_url_cmd", R"([1,2])", "command open_url_cmd needs the argument url"},
      {"app_version", R"(null)", nullptr},
      {"open_approvals_cmd", R"({})", nullptr},
      {"open_hub_url_cmd", R"({"url":null})", "command open_hub_url_cmd needs the argument url"},
      {"learning_cmd", R"({})", nullptr},
      {"connections_cmd", R"(null)", nullptr},
      {"allowance_cmd", R"({})", nullptr},
      {"redeem_voucher_cmd", R"({"code":null})", "command redeem_voucher_cmd needs the argument code"},
      {"redeem_voucher_cmd", R"({"code":"ABC"})", nullptr},
  };
  // decode only needs an app to refer to; nothing in this test goes through the event loop.
  FakeApp app = make_app();
  for (const auto& c : cases) {
    // The ASSERT stops the case before `cmd` is dereferenced if a command has left the table.
    const zl::Command* cmd = zl::app_commands().find(c.command);
    ASSERT_NE(cmd, nullptr) << c.command;
    // Only the decode step runs here: the Work it yields is never started, so no command body
    // executes.
    auto work = cmd->decode(app, Json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(work) << c.command << " " << c.args;
      EXPECT_EQ(work.error(), c.error);
    } else {
      EXPECT_TRUE(work) << c.command << " " << c.args << ": " << work.error();
    }
  }
}

TEST(CommandTable, RegistersTheBuiltCommandsOnTheirLanes) {
  const auto& t = zl::app_commands();
  for (const char* main :
       {"open_url_cmd", "app_version", "open_approvals_cmd", "open_connect_assistant_cmd", "open_hub_url_cmd"})
    EXPECT_EQ(t.find(main)->lane, zl::Lane::main) << main;
  for (const char* pool : {"shelf_load", "preflight_cmd", "app_exists", "launch_cmd", "auth_status_cmd", "sign_out_cmd",
                           "learning_cmd", "connections_cmd", "allowance_cmd", "redeem_voucher_cmd"})
    EXPECT_EQ(t.find(pool)->lane, zl::Lane::pool) << pool;
  for (const char* guarded : {"install_cmd", "update_cmd", "sign_in_cmd"})
    EXPECT_EQ(t.find(guarded)->lane, zl::Lane::guarded) << guarded;
  EXPECT_EQ(t.find("check_cmd"), nullptr);
  // connections_page appends its fragment to the identity origin's connections path. For example,
  // "#approvals" gives kIdOrigin + "/account/connections#approvals".
  EXPECT_EQ(zl::connections_page("#approvals"), std::string(zarn_config::kIdOrigin) + "/account/connections#approvals");
}

TEST(CommandTable, ShellAnswersNamesOutsideTheTableAndLightCommandsOnTheMainThread) {
  FakeApp app = make_app();
  // Every invoke here is answered without a worker thread. Each one is an unknown name, a plug-in
  // name, a main-lane command, or a refused address.
  auto version = app.invoke("app_version", Json::object());
  auto check = app.invoke("check_cmd", {{"slug", "x"}});
  auto updater = app.invoke("plugin:updater|check", Json::object());
  auto refused = app.invoke("open_url_cmd", {{"url", "file:///etc/passwd"}});
  auto hub_refused = app.invoke("open_hub_url_cmd", {{"url", "https://elsewhere.test/"}});
  // Already answered on this thread: one turn of the loop delivers them.
  app.drain();
  ASSERT_TRUE(version->done);
  EXPECT_TRUE(version->ok);
  // Reply text is the JSON form of the value, so a string reply keeps its quotes.
  EXPECT_EQ(version->text, "\"0.3.1\"");
  for (auto* a : {check.get(), updater.get(), refused.get(), hub_refused.get()}) {
    ASSERT_TRUE(a->done);
    EXPECT_FALSE(a->ok);
  }
  // A name that is not in the table fails with this sentence and never reaches a lane.
  EXPECT_EQ(check->text, "command check_cmd not found");
  EXPECT_FALSE(refused->text.empty());
  // The hub refusal has a fixed sentence. The file URL refusal above is only checked for being
  // non-empty.
  EXPECT_EQ(hub_refused->text, "refusing to open that address");
}

TEST(CommandTable, InstallWithoutOverwriteIsRejectedBeforeAnyWork) {
  FakeApp app = make_app();
  auto a = app.invoke("install_cmd", {{"slug", "app"}});
  // drain_until pumps the loop until the reply arrives. The ASSERT stops the test if it never
  // does.
  ASSERT_TRUE(app.drain_until([&] { return a->done; }));
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, "command install_cmd needs the argument overwrite");
  // BUSY at zero shows no busy guard was taken. The decode error came back before the guarded lane
  // did any work, and no events were sent.
  EXPECT_EQ(zl::BUSY.load(), 0u);
  EXPECT_TRUE(app.events.empty());
}

// A table of synthetic bodies shows what the runtime does with each outcome.
TEST(CommandTable, BodiesOutcomesAndGuards) {
  // Starting at 99 means a guarded body that never ran cannot pass the later check for 1.
  std::atomic<std::size_t> busy_inside{99};
  zl::CommandTable t;
  // Each synthetic command ignores the app and the arguments and always decodes to a Work that
  // calls `fn`. So any invoke of these names reaches its body.
  auto body = [](std::string name, zl::Lane lane, std::function<zl::CommandResult()> fn) {
    return zl::Command{name, lane, [fn](platform::shell::App&, const Json&) -> std::expected<zl::Work, std::string> {
                         return zl::Work(fn);
                       }};
  };
  t.add(body("value", zl::Lane::pool, [] { return Json{{"b", 1}, {"a", Json::array({true, nullptr})}}; }))
      .add(body("sentence", zl::Lane::pool, [] { return zl::CommandResult(std::unexpected("no catalog entry called x")); }))
      .add(body("panic", zl::Lane::guarded, []() -> zl::CommandResult {
        // The message holds a quote, a newline and a tab. The reply must carry them escaped, as
        // quote_message escapes them.
        throw std::runtime_error("broken \"invariant\"\n\tat line 1");
      }))
      .add(body("opaque", zl::Lane::pool, []() -> zl::CommandResult { throw 42; }))
      .add(body("fatal", zl::Lane::pool, []() -> zl::CommandResult {
        throw base::FatalStop("ZARN_LIBRARY_CATALOG names a file that cannot be read");
      }))
      .add(body("guarded", zl::Lane::guarded, [&]() -> zl::CommandResult {
        // The body records BUSY while it runs. The guarded lane holds exactly one guard for it, so
        // 1 is expected.
        busy_inside = zl::BUSY.load();
        return Json("ok");
      }));
  FakeApp app = make_app(&t);
  // Capture starts before any invoke so that the fatal stop's stderr line is caught.
  testing::internal::CaptureStderr();
  auto value = app.invoke("value", {});
  auto sentence = app.invoke("sentence", {});
  auto panic = app.invoke("panic", {});
  auto opaque = app.invoke("opaque", {});
  auto fatal = app.invoke("fatal", {});
  ASSERT_TRUE(app.drain_until([&] {
    return value->done && sentence->done && panic->done && opaque->done && fatal->done;
  }));
  // The fatal stop is printed as well, the way the command line prints it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZARN_LIBRARY_CATALOG names a file that cannot be read\n");
  // "panic" ran on the guarded lane and threw. BUSY back at zero shows its guard was released as
  // the exception left the body.
  EXPECT_EQ(zl::BUSY.load(), 0u);  // the panicking body's guard went with it
  // "guarded" is invoked only after the others finish. If the panicking body's guard had leaked,
  // busy_inside would read 2.
  auto guarded = app.invoke("guarded", {});
  ASSERT_TRUE(app.drain_until([&] { return guarded->done; }));
  EXPECT_TRUE(value->ok);
  EXPECT_EQ(value->text, R"({"b":1,"a":[true,null]})");
  EXPECT_FALSE(sentence->ok);
  EXPECT_EQ(sentence->text, "no catalog entry called x");
  EXPECT_FALSE(panic->ok);
  // The task number differs from run to run, hence \d+. The message must appear exactly as
  // quote_message renders it.
  EXPECT_TRUE(std::regex_match(panic->text,
                               std::regex(R"(task \d+ panicked with message "broken \\"invariant\\"\\n\\tat line 1")")))
      << panic->text;
  EXPECT_TRUE(std::regex_match(opaque->text, std::regex(R"(task \d+ panicked)"))) << opaque->text;
  EXPECT_TRUE(std::regex_match(fatal->text, std::regex(R"(task \d+ panicked with message "ZARN_LIBRARY_CATALOG .*")")))
      << fatal->text;
  EXPECT_TRUE(guarded->ok);
  EXPECT_EQ(busy_inside.load(), 1u);
  EXPECT_EQ(zl::BUSY.load(), 0u);
  // Other commands keep working afterwards.
  auto again = app.invoke("value", {});
  ASSERT_TRUE(app.drain_until([&] { return again->done; }));
  EXPECT_TRUE(again->ok);
}

TEST(Runtime, BodiesRunSideBySideOnAGrowingPool) {
  // Each body waits for the other: a pool that queued the second body would hang.
  std::latch both(2);
  // The latch needs two arrivals. A pool that ran the bodies one at a time would block the first
  // body forever and `done` would never reach 2.
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    zl::Runtime::global().spawn_blocking([&] { both.arrive_and_wait(); }, [&](auto r) {
      EXPECT_TRUE(r);
      ++done;
    });
  // Polls for at most 100 × 50 ms = 5 s before judging.
  for (int i = 0; i < 100 && done < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 2);
}

TEST(Runtime, TasksNotStartedAreCancelledAndNumbered) {
  // With zero workers no task can start, so both spawns stay queued until shutdown cancels them.
  zl::Runtime rt(0);  // no workers: nothing starts
  std::string first, second;
  auto a = rt.spawn([] { FAIL() << "ran"; }, [&](auto r) { first = r.error(); });
  auto b = rt.spawn([] { FAIL() << "ran"; }, [&](auto r) { second = r.error(); });
  rt.shutdown();
  // Task numbers grow with each spawn, so the later spawn has the larger number.
  EXPECT_GT(b, a);
  EXPECT_EQ(first, "task " + std::to_string(a) + " was cancelled");
  EXPECT_EQ(second, "task " + std::to_string(b) + " was cancelled");
  std::string late;
  // `late` is checked right after the call returns. After shutdown, the cancellation callback
  // therefore runs within spawn_blocking itself.
  auto c = rt.spawn_blocking([] {}, [&](auto r) { late = r.error(); });
  EXPECT_EQ(late, "task " + std::to_string(c) + " was cancelled");
}

TEST(Runtime, ShutdownCalledFromTwoThreadsAtOnceStopsItOnce) {
  // Both calls come while a worker is busy; each returns only after that task has ended. Run in
  // a forked copy, so that a hang or a crash fails the test.
  EXPECT_TRUE(zt::ends_within(std::chrono::seconds(120), [] {
    // Two workers: one is held by the busy task, and the other stays free to run the probe spawns
    // until shutdown begins.
    zl::Runtime rt(2);
    std::atomic<bool> started{false}, release{false}, finished{false}, early{false}, cancelled{false};
    std::atomic<int> calling{0};
    rt.spawn([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&] {
        ++calling;
        rt.shutdown();
        // If a shutdown returns while the busy task is still in its loop, `finished` is false and
        // the run is marked early.
        if (!finished) early = true;
      });
    // Holds the busy task until both calls are under way: a task spawned now is cancelled at once.
    for (;;) {
      // Before any shutdown begins, a probe spawn runs on the free worker and succeeds. Once a
      // shutdown is under way, it comes back cancelled.
      rt.spawn([] {}, [&](auto r) {
        if (!r) cancelled = true;
      });
      if (calling == 2 && cancelled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The extra 100 ms gives the second caller time to get inside shutdown before the busy task is
    // released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    for (auto& c : callers) c.join();
    // In the forked run, a nonzero exit is how an early return from shutdown is reported.
    if (early) _exit(1);
  }));
}

TEST(Runtime, QuotesMessagesLikeDebugText) {
  EXPECT_EQ(zl::quote_message("plain"), "\"plain\"");
  EXPECT_EQ(zl::quote_message("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  EXPECT_EQ(zl::quote_message(std::string("x\0y\x01", 4)), R"("x\0y\u{1}")");
  EXPECT_EQ(zl::quote_message("em — dash"), "\"em — dash\"");
}

}  // namespace

namespace {

// The web view's message handler reads every page message through this bounded reader.
TEST(CommandCall, PageMessagesAreReadWithinTheNestingBound) {
  const auto nested = [](std::size_t levels) {
    // The outer message and the args object add two levels to `levels` arrays. So nested(62) is 64
    // levels deep and is read, while nested(63) is 65 deep and is refused.
    return R"({"command":"x","args":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  struct Case {
    std::string text;
    bool read;
  };
  // Also rejected: a string followed by 100 000 stray brackets, a message without a string
  // command, a top-level array, empty text, and truncated text. {"command":"quit"} with no args is
  // read.
  const std::vector<Case> cases = {
      {R"({"command":"open_app","args":{"id":"scribe"}})", true},
      {R"({"command":"quit"})", true},
      {nested(62), true},  // the message and args are two levels
      {nested(63), false},
      {nested(500'000), false},
      {R"({"command":"x","args":"\"[[[["})" + std::string(100'000, ']'), false},
      {R"({"args":{}})", false},
      {R"({"command":7})", false},
      {"[1]", false},
      {"", false},
      {R"({"command":"x")", false},
  };
  for (const auto& c : cases) {
    platform::shell::Invoke call;
    // Messages are cut to 60 characters because some inputs are hundreds of thousands of
    // characters long.
    EXPECT_EQ(platform::shell::read_command_call(c.text, call), c.read) << c.text.substr(0, 60);
    if (c.read) {
      // Every message that is read yields object args, including one that gave none.
      EXPECT_TRUE(call.args.is_object()) << c.text.substr(0, 60);
    }
  }
  platform::shell::Invoke call;
  ASSERT_TRUE(platform::shell::read_command_call(R"({"command":"open_app","args":{"id":"scribe"}})", call));
  EXPECT_EQ(call.command, "open_app");
  EXPECT_EQ(call.args, Json({{"id", "scribe"}}));
}

// Arguments with many keys are read without a search per key, and past the value bound not at
// all; a repeated key keeps its first place and its last value.
TEST(CommandCall, ManyKeysAreReadInLinearTime) {
  std::string wide = R"({"command":"x","args":{)";
  // 400 000 generated keys plus "last" make 400 001. back() == 1 shows "last" kept its place at
  // the end.
  for (int i = 0; i < 400'000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide += R"("last":1}})";
  EXPECT_TRUE(zt::ends_within(std::chrono::seconds(90), [&] {
    platform::shell::Invoke call;
    // Inside the forked run, _exit(1) is the failure signal. The 90 s bound is what catches
    // reading slower than linear.
    if (!platform::shell::read_command_call(wide, call) || call.args.size() != 400'001 || call.args.back() != 1) _exit(1);
  }));
  std::string zeros = R"({"command":"x","args":{"a":[0)";
  // One leading 0 plus kMaxValues more puts the array one value past the bound, so the whole
  // message is refused.
  for (std::size_t i = 0; i < strict_json::kMaxValues; ++i) zeros += ",0";
  platform::shell::Invoke call;
  EXPECT_FALSE(platform::shell::read_command_call(zeros + "]}}", call));
  // Repeated keys: "b" keeps its first position but takes the value 3, and the second "command"
  // wins, giving "open".
  ASSERT_TRUE(platform::shell::read_command_call(R"({"command":"a","args":{"b":1,"a":2,"b":3},"command":"open"})", call));
  EXPECT_EQ(call.command, "open");
  EXPECT_EQ(call.args.dump(), R"({"b":3,"a":2})");
}

}  // namespace
