// The AI allowance view and voucher redemption against a loopback gateway.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "allowance/allowance.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "platform/shell/fake.hpp"
#include "support/keyring.hpp"
#include "support/support.hpp"

namespace {

using allowance::Json;

// One request as the gateway received it, with the parts the tests check.
struct Seen {
  std::string method, path, authorization, content_type, body;
};

// A gateway on a free loopback port, named by ZARN_ALLOWANCE_GATEWAY while it lives; it
// answers both paths with the reply set last and records every request.
class Gateway {
 public:
  Gateway() {
    // The handler records each request and replies with the current answer under one lock, so
    // answer() and take() on the test thread never race the serving threads.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, type_);
    };
    // Both methods are set through raw() before start() and match every path.
    srv_.raw().Get(".*", handler);
    srv_.raw().Post(".*", handler);
    // The Serving guard lives in an optional member so it can be made after the routes. The
    // variable is set only once serving has begun, with the origin of the port just bound.
    serving_.emplace(srv_.start());
    setenv("ZARN_ALLOWANCE_GATEWAY", srv_.origin().c_str(), 1);
  }
  // Only the variable is removed here. Then serving_, declared last, goes first and stops the
  // server before srv_ and the recorded state.
  ~Gateway() { unsetenv("ZARN_ALLOWANCE_GATEWAY"); }

  // The reply set here serves every later request until the next call, whatever its path or
  // method.
  void answer(int status, std::string body, std::string type = "application/json", std::string location = "") {
    std::lock_guard lock(m_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
    location_ = std::move(location);
  }
  // Returns the requests recorded since the last take() and empties the record, so each check sees
  // only its own calls.
  std::vector<Seen> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }
  std::string origin() const { return srv_.origin(); }

 private:
  std::mutex m_;
  int status_ = 200;
  std::string body_, type_ = "application/json", location_;
  std::vector<Seen> seen_;
  // With -1 each gateway binds a free port, so two gateways in one test never share one.
  zt::LoopbackServer srv_{-1};  // last: it stops serving before the state above goes
  std::optional<zt::LoopbackServer::Serving> serving_;
};

// A token source that always yields the same access token, which the tests expect back as the
// Bearer header.
allowance::Token token_ok() { return std::string("access-tok"); }

// percentLeft 62.9 is floored to 62, and pelion's 7.9 credits to 7. Credits are shown in
// hundredths, so 1999 gives R19.99 and 12000 gives R120.00. The extra key does not appear in the
// view.
TEST(Allowance, FullSummaryBecomesTheSortedView) {
  Gateway gw;
  gw.answer(200, R"({
    "free": {"percentLeft": 62.9, "limitCredits": 10000},
    "resetsAt": "2026-01-01T00:00:00Z",
    "balanceCredits": 1999,
    "spentThisMonth": {"perApp": {"vantu": 150, "lms": 30, "suite": 12000, "tarne": 150, "tarnê": 150}},
    "appBalances": {"mirano": 500, "pelion": 7.9},
    "extra": [1, 2]
  })");
  const Json v = allowance::allowance_live(token_ok);
  // perApp is sorted by credits descending, with the three ties of 150 in label order. Shares are
  // credits over limitCredits: 12000 of 10000 is capped at 100%, 150 of 10000 floors to 1%, and 30
  // of 10000 shows as under 1%.
  EXPECT_EQ(v.dump(),
            R"({"data":{"appBalances":[{"credits":500,"name":"Mirano","text":"R5.00"},)"
            R"({"credits":7,"name":"Oskara","text":"R0.07"}],"balanceCredits":1999,"balanceText":"R19.99",)"
            R"("perApp":[{"credits":12000,"name":"Zarn Suite","share":"100%","text":"R120.00"},)"
            R"({"credits":150,"name":"Tarnê","share":"1%","text":"R1.50"},)"
            R"({"credits":150,"name":"Tarnê","share":"1%","text":"R1.50"},)"
            R"({"credits":150,"name":"Vantu","share":"1%","text":"R1.50"},)"
            R"({"credits":30,"name":"Zarn LMS","share":"under 1%","text":"R0.30"}],)"
            R"("percentLeft":62,"resetsAt":"2026-01-01T00:00:00Z"},"state":"ok"})");
  // The page reply keeps the sorted order.
  EXPECT_EQ(platform::shell::Json(v).dump(), v.dump());
  const auto seen = gw.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/me/allowance");
  EXPECT_EQ(seen[0].authorization, "Bearer access-tok");
}

TEST(Allowance, SummaryRules) {
  struct Case {
    int status;
    std::string body;
    const char* pointer;
    Json want;
  };
  // A 45-character reset text is cut to 39 characters plus an ellipsis, the last case below.
  const std::string long_reset(45, 'r');
  // percentLeft is clamped to 0..100 (250 gives 100, -3 gives 0, 1e300 gives 100). Each of these
  // hides the view: a non-object free, a string or missing percent, a non-object or unparsable
  // body, or a status outside 2xx, including 302 and an empty 204. 299 still counts as success.
  const Case cases[] = {
      {200, R"({"free":{"percentLeft":250}})", "/data/percentLeft", 100},
      {200, R"({"free":{"percentLeft":-3}})", "/data/percentLeft", 0},
      {200, R"({"free":{"percentLeft":1e300}})", "/data/percentLeft", 100},
      {200, R"({"free":[],"balanceCredits":5})", "/state", "hidden"},
      {200, R"({"free":{"percentLeft":"50"}})", "/state", "hidden"},
      {200, R"({"free":{}})", "/state", "hidden"},
      {200, R"([1])", "/state", "hidden"},
      {200, "<html>", "/state", "hidden"},
      {500, R"({"free":{"percentLeft":5}})", "/state", "hidden"},
      {302, R"({"free":{"percentLeft":5}})", "/state", "hidden"},
      {204, "", "/state", "hidden"},
      {299, R"({"free":{"percentLeft":5}})", "/state", "ok"},
      // Shares need a positive limit.
      {200, R"({"free":{"percentLeft":5,"limitCredits":0},"spentThisMonth":{"perApp":{"lms":30}}})",
       "/data/perApp/0/share", nullptr},
      {200, R"({"free":{"percentLeft":5,"limitCredits":-10},"spentThisMonth":{"perApp":{"lms":30}}})",
       "/data/perApp/0/share", nullptr},
      {200, R"({"free":{"percentLeft":5},"spentThisMonth":{"perApp":{"lms":30}}})", "/data/perApp/0/share", nullptr},
      {200, R"({"free":{"percentLeft":5,"limitCredits":1},"spentThisMonth":{"perApp":{"lms":9.3e18}}})",
       "/data/perApp/0/share", "100%"},
      // Dropped and floored values, the fallback label.
      {200, R"({"free":{"percentLeft":5},"spentThisMonth":{"perApp":{"a":0.5,"b":-7,"c":"9","d":null,"e":1.9}}})",
       "/data/perApp", Json::parse(R"([{"credits":1,"name":"E","share":null,"text":"R0.01"}])")},
      {200, R"({"free":{"percentLeft":5},"appBalances":{"":4,"  ":3}})", "/data/appBalances",
       Json::parse(R"([{"credits":4,"name":"Another app","text":"R0.04"},{"credits":3,"name":"Another app","text":"R0.03"}])")},
      {200, R"({"free":{"percentLeft":5},"spentThisMonth":[],"appBalances":"x"})", "/data",
       Json::parse(R"({"appBalances":[],"balanceCredits":0,"balanceText":null,"perApp":[],"percentLeft":5,"resetsAt":null})")},
      {200, R"({"free":{"percentLeft":5},"spentThisMonth":{"perApp":{"zarn":5,"suite":5,"x":5}}})", "/data/perApp/0/name", "X"},
      {200, R"({"free":{"percentLeft":5},"spentThisMonth":{"perApp":{"zarn":5,"suite":5}}})", "/data/perApp/1/name", "Zarn Suite"},
      // Balance and reset moment.
      {200, R"({"free":{"percentLeft":5},"balanceCredits":-500})", "/data/balanceText", nullptr},
      {200, R"({"free":{"percentLeft":5},"balanceCredits":-500})", "/data/balanceCredits", 0},
      {200, R"({"free":{"percentLeft":5},"balanceCredits":"12"})", "/data/balanceCredits", 0},
      {200, R"({"free":{"percentLeft":5},"resetsAt":"   "})", "/data/resetsAt", nullptr},
      {200, R"({"free":{"percentLeft":5},"resetsAt":7})", "/data/resetsAt", nullptr},
      {200, R"({"free":{"percentLeft":5},"resetsAt":")" + long_reset + R"("})", "/data/resetsAt",
       std::string(39, 'r') + "\u2026"},
  };
  // In the cases below, 0.5 floors to 0 and is dropped with negatives, strings and nulls, while
  // 1.9 floors to 1. Blank keys take the fallback label. With three ties of 5, X sorts first, and
  // among two ties suite's label sorts after the plain one.
  Gateway gw;
  for (const auto& c : cases) {
    gw.answer(c.status, c.body);
    const Json v = allowance::allowance_live(token_ok);
    // Each case checks only the JSON pointer it names; the failure message prints the body and the
    // whole view.
    EXPECT_EQ(v.at(Json::json_pointer(c.pointer)), c.want) << c.body << " -> " << v.dump();
    // Any state other than ok must come with null data.
    if (v["state"] != "ok") {
      EXPECT_EQ(v["data"], nullptr);
    }
  }
}

TEST(Allowance, BodyIsReadThroughTheCap) {
  Gateway gw;
  const std::string head = R"({"free":{"percentLeft":5},"pad":")";
  const std::size_t cap = 262144;
  // The head, a pad of cap minus head minus 2, and the two closing characters make a body of
  // exactly 262144 bytes, which still parses. The next body, one byte longer, hides the view.
  gw.answer(200, head + std::string(cap - head.size() - 2, 'x') + "\"}");
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "ok");
  gw.answer(200, head + std::string(cap - head.size() - 1, 'x') + "\"}");
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "hidden");
}

TEST(Allowance, HostileAnswersAndTokens) {
  Gateway gw;
  // A body of 200000 brackets, and a 100-deep array inside an otherwise valid summary, both hide
  // the view, yet each was still a request the gateway answered.
  gw.answer(200, std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "hidden");
  gw.answer(200, R"({"free":{"percentLeft":5},"appBalances":)" + std::string(100, '[') + std::string(100, ']') + "}");
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "hidden");
  // Both requests above reached the gateway, so the hiding came from reading the reply, not from
  // skipping the call.
  EXPECT_EQ(gw.take().size(), 2u);
  // An access token with a line break never becomes a header of its own: nothing is sent.
  const allowance::TokenSource injected = [] { return allowance::Token(std::string("tok\r\nX-Injected: 1")); };
  EXPECT_EQ(allowance::allowance_live(injected)["state"], "hidden");
  // Redemption reports a token it cannot send the same way as a transport failure.
  EXPECT_EQ(allowance::redeem_voucher("abc", injected)["message"],
            "Couldn't reach the AI service. Check your connection and try again.");
  EXPECT_TRUE(gw.take().empty());
}

TEST(Allowance, NoTokenMeansNoRequest) {
  Gateway gw;
  gw.answer(200, R"({"free":{"percentLeft":5}})");
  // TokenFailure's flag separates a signed-out user (true) from a passing failure (false). The
  // first gives signed_out and a sign-in message, the second hidden and a try-later message, and
  // neither sends a request.
  const allowance::TokenSource signed_out = [] { return allowance::Token(std::unexpected(allowance::TokenFailure{true})); };
  const allowance::TokenSource passing = [] { return allowance::Token(std::unexpected(allowance::TokenFailure{false})); };
  EXPECT_EQ(allowance::allowance_live(signed_out).dump(), R"({"data":null,"state":"signed_out"})");
  EXPECT_EQ(allowance::allowance_live(passing).dump(), R"({"data":null,"state":"hidden"})");
  EXPECT_EQ(allowance::redeem_voucher("abc", signed_out).dump(),
            R"({"message":"Sign in with Zarn ID to redeem a voucher.","ok":false})");
  EXPECT_EQ(allowance::redeem_voucher("abc", passing).dump(),
            R"({"message":"Couldn't reach Zarn ID right now. Try again later.","ok":false})");
  EXPECT_TRUE(gw.take().empty());
}

TEST(Allowance, TokenComesFromTheStoredSignIn) {
  auth::Session fresh;
  fresh.id_token = "id-tok";
  fresh.refresh_token = "refresh-tok";
  fresh.expires_at = 10;  // the ID token's age does not matter here
  fresh.access_token = "access-tok";
  fresh.access_expires_at = 1000000;
  auth::Session due = fresh;
  due.access_expires_at = 1060;  // within 60 s of now

  // transient and ended differ in RefreshError's first field: the passing failure hides the view
  // while the ended session signs the user out.
  const auto transient = [](const auth::Session&) -> std::expected<auth::Session, auth::RefreshError> {
    return std::unexpected(auth::RefreshError{true, "HTTP 503: Zarn ID refused"});
  };
  const auto ended = [](const auth::Session&) -> std::expected<auth::Session, auth::RefreshError> {
    return std::unexpected(auth::RefreshError{false, "HTTP 400: invalid_grant"});
  };
  // no_access refreshes successfully but drops the access token, and the view is still hidden
  // rather than sent with the ID token.
  const auto no_access = [](const auth::Session& s) -> std::expected<auth::Session, auth::RefreshError> {
    auth::Session n = s;
    n.access_token.reset();
    n.access_expires_at.reset();
    return n;
  };
  struct Case {
    const char* name;
    std::optional<auth::Session> stored;
    std::optional<std::string> load_error;
    auth::RefreshOperation refresh;
    const char* state;
  };
  // token_of gets 1000 as now. fresh's access token is used as stored, while due's goes through
  // the case's refresh.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, transient, "signed_out"},
      {"unreadable store", fresh, "Keychain read failed: locked", transient, "signed_out"},
      {"passing refresh failure", due, std::nullopt, transient, "hidden"},
      {"ended session", due, std::nullopt, ended, "signed_out"},
      {"refresh without access token", due, std::nullopt, no_access, "hidden"},
      {"fresh access token", fresh, std::nullopt, transient, "ok"},
  };
  Gateway gw;
  gw.answer(200, R"({"free":{"percentLeft":40}})");
  for (const auto& c : cases) {
    // Each case gets a new MemoryStore, and a load error makes even a stored session count as
    // signed out.
    auth::MemoryStore store;
    store.put(c.stored);
    store.load_error = c.load_error;
    // The source is made per case, so each call to allowance_live reads this case's store and
    // refresh.
    const allowance::TokenSource token = [&] { return allowance::token_of(store, 1000, c.refresh); };
    const Json v = allowance::allowance_live(token);
    EXPECT_EQ(v["state"], c.state) << c.name;
    const auto seen = gw.take();
    if (std::string_view(c.state) == "ok") {
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].authorization, "Bearer access-tok");  // never the ID token
    } else {
      EXPECT_TRUE(seen.empty()) << c.name;
    }
  }
}

// The page commands with the session in a private secret store.
TEST(Allowance, PageCommandsUseTheStoredSignIn) {
  zt::TempDir home;
  zt::Keyring keyring(home.path());
  // The keyring's variables are exported into this process before the app is built, so the secret
  // store its commands reach lives in the temporary home.
  for (const auto& [name, value] : keyring.env()) setenv(name.c_str(), value->c_str(), 1);
  Gateway gw;
  gw.answer(200, R"({"free":{"percentLeft":40},"balanceCredits":250})");
  platform::shell::FakeApp app(lib::app_builder(), *lib::build_context());
  // Each command is invoked, the fake app is drained until the answer is done, and the reply text
  // is returned for an exact match.
  const auto call = [&](const char* command, const platform::shell::Json& args) {
    auto answer = app.invoke(command, args);
    EXPECT_TRUE(app.drain_until([&] { return answer->done; }));
    EXPECT_TRUE(answer->ok) << command;
    return answer->text;
  };

  EXPECT_EQ(call("allowance_cmd", {}), R"({"data":null,"state":"signed_out"})");
  EXPECT_EQ(call("redeem_voucher_cmd", {{"code", "abc"}}),
            R"({"message":"Sign in with Zarn ID to redeem a voucher.","ok":false})");
  EXPECT_TRUE(gw.take().empty());

  auth::Session s;
  s.id_token = "id-tok";
  s.refresh_token = "refresh-tok";
  s.expires_at = 1;
  s.access_token = "access-tok";
  s.access_expires_at = 4000000000;
  // access_expires_at lies far past now, so the saved access token is used without a refresh.
  ASSERT_TRUE(auth::KeychainStore().save(s));
  EXPECT_EQ(call("allowance_cmd", {}),
            R"({"data":{"appBalances":[],"balanceCredits":250,"balanceText":"R2.50","perApp":[],"percentLeft":40,)"
            R"("resetsAt":null},"state":"ok"})");
  gw.answer(200, R"({"ok":true,"amountCredits":5000,"newBalanceCredits":12345})");
  EXPECT_EQ(call("redeem_voucher_cmd", {{"code", "abc"}}),
            R"({"message":"Added R50.00. New balance R123.45.","newBalanceCredits":12345,"ok":true})");
  const auto seen = gw.take();
  // Both the allowance read and the redemption carried the saved access token.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.authorization, "Bearer access-tok");
}

TEST(Voucher, ReplyRows) {
  struct Case {
    int status;
    std::string body;
    const char* type;
    std::string want;
  };
  // 5000 credits read as R50.00 and 99.9 floors to 99, giving R0.99. Amounts that are missing or
  // negative, or that are past int64 (9223372036854775808, 1e19), and balances past int64, leave
  // success unconfirmed, while int64's maximum passes. An error code is taken from error.code when
  // that is a string, else from error as a string, else from a top-level code. Matching is
  // case-sensitive, so EXPIRED gets the generic message. 401 and 403 ask for sign-in again
  // whatever the body. A 404 with no readable JSON means vouchers are unavailable.
  const Case cases[] = {
      {200, R"({"ok":true,"amountCredits":5000,"newBalanceCredits":12345})", "application/json",
       R"({"message":"Added R50.00. New balance R123.45.","newBalanceCredits":12345,"ok":true})"},
      {201, R"({"ok":true,"amountCredits":99.9,"newBalanceCredits":0})", "application/json",
       R"({"message":"Added R0.99. New balance R0.00.","newBalanceCredits":0,"ok":true})"},
      {200, R"({"ok":true})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":true,"amountCredits":-1,"newBalanceCredits":5})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      // Amounts past 64-bit credits are no amounts; the largest one is.
      {200, R"({"ok":true,"amountCredits":9223372036854775807,"newBalanceCredits":5})", "application/json",
       R"({"message":"Added R92233720368547758.07. New balance R0.05.","newBalanceCredits":5,"ok":true})"},
      {200, R"({"ok":true,"amountCredits":9223372036854775808,"newBalanceCredits":5})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":true,"amountCredits":1,"newBalanceCredits":18446744073709551615})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":true,"amountCredits":1e19,"newBalanceCredits":5})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":true,"amountCredits":1,"newBalanceCredits":123456789012345678901234567890})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":"yes","amountCredits":1,"newBalanceCredits":5})", "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, "", "text/plain",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {200, R"({"ok":false,"error":{"code":"expired"}})", "application/json",
       R"({"message":"This voucher has expired.","ok":false})"},
      {422, R"({"ok":false,"error":{"code":"expired"}})", "application/json",
       R"({"message":"This voucher has expired.","ok":false})"},
      {400, R"({"error":"revoked"})", "application/json", R"({"message":"This voucher is no longer active.","ok":false})"},
      {400, R"({"code":"invalid_code"})", "application/json", R"({"message":"That voucher code isn't valid.","ok":false})"},
      {404, R"({"error":{"code":7},"code":"not_found"})", "application/json",
       R"({"message":"That voucher code isn't valid.","ok":false})"},
      {409, R"({"error":{"code":"max_redemptions"},"code":"expired"})", "application/json",
       R"({"message":"This voucher has been fully redeemed.","ok":false})"},
      {409, R"({"error":"already_redeemed"})", "application/json",
       R"({"message":"You've already redeemed this voucher.","ok":false})"},
      {400, R"({"error":"EXPIRED"})", "application/json",
       R"({"message":"Couldn't redeem that voucher right now. Try again later.","ok":false})"},
      {401, R"({"error":"unauthorized"})", "application/json",
       R"({"message":"Sign in with Zarn ID again to redeem a voucher.","ok":false})"},
      {403, "", "text/plain", R"({"message":"Sign in with Zarn ID again to redeem a voucher.","ok":false})"},
      {404, "<html>not here</html>", "text/html", R"({"message":"Vouchers aren't available yet.","ok":false})"},
      {404, "", "text/plain", R"({"message":"Vouchers aren't available yet.","ok":false})"},
      {404, R"({"error":"nope"})", "application/json",
       R"({"message":"Couldn't redeem that voucher right now. Try again later.","ok":false})"},
      // Any JSON body, even null, is the gateway's own answer; nesting past the limit is unreadable.
      {404, "null", "application/json",
       R"({"message":"Couldn't redeem that voucher right now. Try again later.","ok":false})"},
      {404, std::string(100000, '[') + std::string(100000, ']'), "application/json",
       R"({"message":"Vouchers aren't available yet.","ok":false})"},
      {200, std::string(100000, '[') + std::string(100000, ']'), "application/json",
       R"({"message":"Couldn't confirm that voucher. Check your balance, or try again later.","ok":false})"},
      {429, "", "text/plain", R"({"message":"Too many tries. Wait a minute and try again.","ok":false})"},
      {200, R"({"ok":false})", "application/json",
       R"({"message":"Couldn't redeem that voucher right now. Try again later.","ok":false})"},
      {500, "oops", "text/plain", R"({"message":"Couldn't redeem that voucher right now. Try again later.","ok":false})"},
  };
  Gateway gw;
  for (const auto& c : cases) {
    gw.answer(c.status, c.body, c.type);
    // The same Gateway serves every row, and answer() changes its reply before each redemption.
    EXPECT_EQ(allowance::redeem_voucher("abc", token_ok).dump(), c.want) << c.status << " " << c.body;
  }
}

TEST(Voucher, CodeIsTrimmedUpperCasedAndChecked) {
  Gateway gw;
  gw.answer(200, R"({"ok":true,"amountCredits":1,"newBalanceCredits":1})");
  // The code is trimmed of ASCII and ideographic spaces and tabs, upper-cased with ß mapped to SS,
  // and posted as JSON.
  allowance::redeem_voucher(" \u3000spring-stra\u00dfe\t", token_ok);
  auto seen = gw.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/me/vouchers/redeem");
  EXPECT_EQ(seen[0].authorization, "Bearer access-tok");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The body is exactly the one-key JSON object, with no other fields.
  EXPECT_EQ(seen[0].body, R"({"code":"SPRING-STRASSE"})");

  // Counted in characters after mapping: 62 + "ß" gives 64 and passes, 63 + "ß" does not.
  EXPECT_EQ(allowance::voucher_code(std::string(62, 'a') + "\u00df"), std::string(62, 'A') + "SS");
  // Empty and blank codes, an inner ASCII or no-break space, control characters and invalid UTF-8
  // are all refused before any request.
  const char* refused[] = {"", "   ", "ab cd", "ab\u00a0cd", "ab\x7f", ("a\xc2\x85" "b"), "bad\xff"};
  for (const char* code : refused) {
    EXPECT_EQ(allowance::redeem_voucher(code, token_ok).dump(),
              R"({"message":"Enter a voucher code first.","ok":false})")
        << code;
  }
  // 65 ASCII characters are one past the 64-character limit.
  EXPECT_EQ(allowance::redeem_voucher(std::string(65, 'a'), token_ok)["message"], "Enter a voucher code first.");
  EXPECT_EQ(allowance::redeem_voucher(std::string(63, 'a') + "\u00df", token_ok)["message"],
            "Enter a voucher code first.");
  EXPECT_TRUE(gw.take().empty());
}

TEST(Voucher, TransportFailureAndRedirectsAreNotFollowed) {
  // Made first, elsewhere's variable is overwritten by gw's constructor. Later gw's destructor
  // unsets it, and elsewhere's unsets it again.
  Gateway elsewhere;
  const std::string elsewhere_origin = elsewhere.origin();
  Gateway gw;  // the override now names this one
  // A 307 on redemption and a 302 on the allowance read both count as failures. Each reaches gw
  // once and never reaches elsewhere.
  gw.answer(307, "", "text/plain", elsewhere_origin + "/v1/me/vouchers/redeem");
  EXPECT_EQ(allowance::redeem_voucher("abc", token_ok)["message"],
            "Couldn't redeem that voucher right now. Try again later.");
  gw.answer(302, "", "text/plain", elsewhere_origin + "/v1/me/allowance");
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "hidden");
  EXPECT_EQ(gw.take().size(), 2u);
  EXPECT_TRUE(elsewhere.take().empty());

  // No server answers on loopback port 1, as the expected messages show: a transport-failure
  // message and a hidden view.
  setenv("ZARN_ALLOWANCE_GATEWAY", "http://127.0.0.1:1", 1);
  EXPECT_EQ(allowance::redeem_voucher("abc", token_ok)["message"],
            "Couldn't reach the AI service. Check your connection and try again.");
  EXPECT_EQ(allowance::allowance_live(token_ok)["state"], "hidden");
}

TEST(Allowance, SendMasksTheTokenInTransportErrors) {
  // Names under "localhost" resolve to the loopback address; the refused connection's text
  // names the host, here the token.
  platform::http::Request request;
  request.url = "http://secret-tok.localhost:1/";
  auto r = allowance::send(request, "secret-tok", std::nullopt);
  ASSERT_FALSE(r);
  // The token inside the error text is replaced by an ellipsis while the rest of the host remains.
  EXPECT_NE(r.error().find("\u2026.localhost"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("secret-tok"), std::string::npos) << r.error();
}

TEST(Allowance, GatewayOverrideRules) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"  http://127.0.0.1:47801///\n", "http://127.0.0.1:47801"},
      {"https://LOCALHOST", "https://LOCALHOST"},
      {"https://zarnstudio.co.za", "https://zarnstudio.co.za"},
      {"https://ai.staging.ZARNSTUDIO.co.za:444", "https://ai.staging.ZARNSTUDIO.co.za:444"},
      {"http://ai.zarnstudio.co.za", nullptr},
      {"http://zarnstudio.co.za", nullptr},
      {"HTTPS://localhost", nullptr},
      {"ftp://localhost", nullptr},
      {"https://localhost/v1", nullptr},
      {"https://localhost?x=1", nullptr},
      {"https://localhost#f", nullptr},
      {"https://user@localhost", nullptr},
      {"https://local\\host", nullptr},
      {"https://local host", nullptr},
      {"https://localhost\x01", nullptr},
      {"https://local\xc2\x85host", nullptr},
      {"https://localhost:", nullptr},
      {"https://localhost:80a", nullptr},
      {"https://a..zarnstudio.co.za", nullptr},
      {"https://.zarnstudio.co.za", nullptr},
      {"https://a_b.zarnstudio.co.za", nullptr},
      {"https://evilzarnstudio.co.za", nullptr},
      {"https://zarnstudio.co.za.evil.test", nullptr},
      {"https://example.com", nullptr},
      {"https://127.0.0.2", nullptr},
      {"https://[::1]:443", nullptr},
      {"https://", nullptr},
      {"localhost:8080", nullptr},
      {"https://bad\xff.zarnstudio.co.za", nullptr},
  };
  for (const auto& c : cases) {
    // The second argument is the domain whose https hosts are allowed.
    const auto got = allowance::allowed_base(c.value, "zarnstudio.co.za");
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.value;
    } else {
      EXPECT_FALSE(got) << c.value << " -> " << *got;
    }
  }
}

TEST(Allowance, IntegersCurrencyAndLabels) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // int_of floors toward negative infinity (2.7 gives 2, -2.5 gives -3) and clamps to int64, so
  // 1e30 and 18446744073709551615 give the maximum and -1e30 the minimum. It yields nullopt for
  // strings, null, missing keys or a non-object.
  const Json o = Json::parse(R"({"a":2.7,"b":-2.5,"c":18446744073709551615,"d":-9223372036854775808,
      "e":-1e30,"f":1e30,"g":"5","h":null,"i":9223372036854775807,"j":-7})");
  const std::pair<const char*, std::optional<std::int64_t>> ints[] = {
      {"a", 2}, {"b", -3}, {"c", kMax}, {"d", kMin}, {"e", kMin}, {"f", kMax},
      {"g", std::nullopt}, {"h", std::nullopt}, {"i", kMax}, {"j", -7}, {"missing", std::nullopt},
  };
  for (const auto& [key, want] : ints) EXPECT_EQ(allowance::int_of(o, key), want) << key;
  EXPECT_EQ(allowance::int_of(Json::array(), "a"), std::nullopt);

  // rand writes credits as hundredths behind an R with a minus sign in front, e.g. 123456 gives
  // R1234.56. int64's minimum prints in full.
  const std::pair<std::int64_t, const char*> rands[] = {
      {0, "R0.00"}, {5, "R0.05"}, {123456, "R1234.56"}, {-250, "-R2.50"}, {kMin, "-R92233720368547758.08"}};
  for (const auto& [credits, want] : rands) EXPECT_EQ(allowance::rand(credits), want);

  // Some keys map to fixed labels regardless of ASCII case. Other keys have the first character
  // upper-cased and the rest lower-cased (MyApp gives Myapp, éclair gives Éclair, a leading ß
  // gives SS), with whitespace collapsed. Empty or control-only keys take the fallback. tarnÊ
  // matches no fixed label and keeps its Ê.
  const std::pair<std::string, const char*> labels[] = {
      {"LMS", "Zarn LMS"},     {"vantu", "Vantu"},   {"TarNe", "Tarn\u00ea"}, {"tarn\u00ea", "Tarn\u00ea"},
      {"tarn\u00ca", "Tarn\u00ca"}, {"suite", "Zarn Suite"}, {"Mirano", "Mirano"}, {"pelion", "Oskara"},
      {"oskara", "Oskara"},    {"my-tool", "My-tool"}, {"MyApp", "Myapp"}, {"\u00dftool", "SStool"},
      {"\u00e9clair", "\u00c9clair"}, {"  a\tb ", "A b"}, {"", "Another app"}, {"\x01\x02", "Another app"},
  };
  for (const auto& [key, want] : labels) EXPECT_EQ(allowance::app_label(key), want) << key;
  // 45 characters are cut to the first one capitalised, 38 more and an ellipsis, the same
  // 39-character limit as the reset text.
  EXPECT_EQ(allowance::app_label(std::string(45, 'z')), "Z" + std::string(38, 'z') + "\u2026");
}

}  // namespace
