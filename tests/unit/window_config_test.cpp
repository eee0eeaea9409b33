// The compiled-in configuration, the page table and serving from it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "lib/config.hpp"
#include "lib/run.hpp"
#include "platform/shell/fake.hpp"
#include "support/kit_services.hpp"
#include "support/support.hpp"
#include "zarn_config.hpp"

namespace zl = lib;
using platform::shell::Json;

namespace {

// Fixture page sources, located from the source directory given at build time.
const std::string kPages = std::string(ZARN_SOURCE_DIR) + "/tests/fixtures/window-pages";

std::string b64(const unsigned char* data, int n) {
  // Base64 output is 4 × ceil(n/3) characters, e.g. 32 bytes give 4 × 11 = 44. EVP_EncodeBlock's
  // trailing NUL lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  return out;
}

std::string sha256_b64(const std::string& bytes) {
  // A SHA-256 digest is 32 bytes, so the result is always 44 base64 characters.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return b64(md, 32);
}

std::string header(const platform::shell::SchemeResponse& r, const std::string& name) {
  // Matches names exactly, case included, and returns the first match. An absent header reads as
  // an empty string.
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(AppConfig, IdentityWindowAndUpdaterSettings) {
  auto ctx = zl::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Zarn Suite");
  EXPECT_EQ(ctx->version, "0.3.1");
  EXPECT_EQ(ctx->identifier, "studio.zarn.suite");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Zarn Suite");
  EXPECT_TRUE(w.centred && w.resizable && w.file_drop);
  EXPECT_TRUE(w.allow_navigation("zarn://localhost/index.html"));
  for (const char* away : {"file:///home/u/dropped.html", "https://example.com/", "zarn://localhost.evil/",
                           "zarnkit://localhost/settings.html", "about:blank"})
    EXPECT_FALSE(w.allow_navigation(away)) << away;
  // 4096 RGBA bytes, i.e. 1024 pixels.
  EXPECT_EQ(ctx->window_icon.rgba.size(), 4096u);

  const Json& up = ctx->plugins["updater"];
  EXPECT_EQ(up["endpoints"], Json::array({std::string(zarn_config::kStorageOrigin) + "/v0/b/" +
                                          zarn_config::kStorageBucket +
                                          "/o/desktop-releases%2Fzarn-suite%2Flatest.json?alt=media"}));
  const std::string key = up["pubkey"];
  // 152 base64 characters with no padding decode to 152 / 4 × 3 = 114 bytes, which is what
  // EVP_DecodeBlock must return.
  ASSERT_EQ(key.size(), 152u);
  std::string decoded(114, '\0');
  ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(key.data()), 152), 114);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;

  // The pages get the core set only: nothing of the updater is granted.
  const Json& cap = ctx->capabilities[0];
  EXPECT_EQ(cap["windows"], Json::array({"main"}));
  EXPECT_EQ(cap["permissions"], Json::array({"core:default"}));
  // Searching the whole dump catches an updater grant anywhere in the capability, not just in
  // permissions.
  EXPECT_EQ(cap.dump().find("updater"), std::string::npos);

  // The updater plug-in takes its settings from here; the kit's plug-in follows it.
  zt::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  platform::shell::FakeApp app(zl::app_builder(std::make_shared<zt::QuietKitServices>()), *ctx);
  ASSERT_TRUE(app.start());
  auto settings = app.state<updater::Settings>();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->pubkey, key);
  EXPECT_EQ(settings->endpoints, up["endpoints"].get<std::vector<std::string>>());
  EXPECT_EQ(settings->current_version, "0.3.1");
  EXPECT_EQ(settings->target, "darwin-aarch64");
  // Plug-in order is fixed: updater first, then zarn-updater. The second one registers the single
  // zarnkit scheme.
  const auto plugins = zl::app_builder().plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].name, "updater");
  EXPECT_EQ(plugins[1].name, "zarn-updater");
  ASSERT_EQ(plugins[1].schemes.size(), 1u);
  EXPECT_EQ(plugins[1].schemes[0].first, "zarnkit");
  // A managed Kit after start shows that the second plug-in set itself up from the same context.
  EXPECT_NE(app.state<zarn_updater::Kit>(), nullptr);
}

TEST(PageTable, ServesDecodedPagesWithTypeAndPolicy) {
  auto ctx = *zl::build_context();
  const std::string theme = zt::read_file(kPages + "/theme.js");
  // The one script with address settings in it: its hash is of the configured text.
  const std::string flavour = platform::shell::serve_page(ctx, "zarn://localhost/flavour.js").body;
  const std::string app = zt::read_file(kPages + "/app.js");
  ASSERT_FALSE(flavour.empty());
  // Hashes of the scripts as served, in the fixed order (suite-ui, theme, flavour, app).
  EXPECT_EQ(ctx.pages.script_hashes,
            (std::vector<std::string>{"'sha256-" + sha256_b64(theme) + "'", "'sha256-" + sha256_b64(flavour) + "'",
                                      "'sha256-" + sha256_b64(app) + "'"}));
  // 53 = 8 for "'sha256-" + 44 for the digest + 1 for the closing quote.
  EXPECT_EQ(ctx.pages.script_hashes[0].size(), 53u);

  auto page = platform::shell::serve_page(ctx, "zarn://localhost/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, zt::read_file(kPages + "/index.html"));
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' " + std::string(zarn_config::kStorefrontOrigin) +
                "; style-src 'self'; script-src 'self' " + ctx.pages.script_hashes[0] + " " +
                ctx.pages.script_hashes[1] + " " + ctx.pages.script_hashes[2] +
                "; connect-src 'self'; font-src 'none'; media-src 'none'; frame-src 'none'; object-src 'none'; "
                "base-uri 'none'; form-action 'none'");

  // The query string is ignored when looking up the page. Scripts are served without a policy
  // header; only the HTML page carries one.
  auto script = platform::shell::serve_page(ctx, "zarn://localhost/app.js?v=1");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, app);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "");
  EXPECT_EQ(header(platform::shell::serve_page(ctx, "zarn://localhost/suite.css"), "Content-Type"),
            "text/css; charset=utf-8");

  // All of these give 404: a bare root, a name in the wrong case, a ".." path (not resolved),
  // another host, and a host with extra characters.
  for (const char* missing : {"zarn://localhost/", "zarn://localhost/INDEX.html", "zarn://localhost/../index.html",
                              "zarn://elsewhere/index.html", "zarn://localhostx/index.html"})
    EXPECT_EQ(platform::shell::serve_page(ctx, missing).status, 404) << missing;

  // Damaged stored bytes are an error reply, not a crash.
  platform::shell::Context broken = ctx;
  // A page entry holds its path, stored bytes, type and policy. Stored bytes that fail decoding
  // give status 500.
  broken.pages.pages = {{"/x.html", "not brotli at all", "text/html; charset=utf-8", ""}};
  auto bad = platform::shell::serve_page(broken, "zarn://localhost/x.html");
  EXPECT_EQ(bad.status, 500);
}

}  // namespace
