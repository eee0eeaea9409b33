#include "lib/install_app.hpp"

#include <optional>

#include "catalog/load.hpp"
#include "install/deps.hpp"
#include "install/digest.hpp"
#include "install/download.hpp"
#include "install/leftovers.hpp"
#include "install/mounts.hpp"
#include "bundle/info_plist.hpp"
#include "bundle/plist.hpp"
#include "install/place.hpp"
#include "install/preflight.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace lib {

namespace install_names {

namespace {
std::string last_component(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}
}  // namespace

std::string download_file(const catalog::Target& target, const std::string& slug) {
  if (target.file) {
    std::string name = last_component(*target.file);
    if (!name.empty() && name != "." && name != "..") return name;
  }
  return last_component(slug + ".dmg");
}

std::string part_file(const std::string& download_file) {
  return std::filesystem::path(download_file).replace_extension("part").native();
}

std::string unpack_folder(const std::string& slug) { return last_component(slug + "-unpack"); }

}  // namespace install_names

namespace {

const char* const kNoChecksumWarning =
    "no published checksum for this artifact — integrity rests on the code signature check";

// Whatever stands at the name goes: a stale file, link, FIFO or folder.
void remove_quietly(const std::filesystem::path& p) { (void)platform::fs::remove_own(p); }

// The entry's own app among the apps at the top of an unpacked archive or a mounted image
// (`source`), in one order whatever the listing's.
std::expected<std::filesystem::path, std::string> own_app_in(const catalog::Entry& entry,
                                                             const std::filesystem::path& folder,
                                                             const std::string& source) {
  const auto apps = install::apps_in(folder);
  if (apps.empty()) return std::unexpected("no .app inside the " + source);
  std::vector<install::deps::Bundle> bundles;
  std::vector<std::string> refusals;  // why an app's own Info.plist may not be read
  for (const auto& app : apps) {
    auto own = bundle::own_info_plist_bytes(app);
    refusals.push_back(own ? std::string() : own.error());
    bundles.push_back({app, own ? std::move(*own) : std::nullopt});
  }
  const std::string name = base::text::visible(entry.name);
  const auto pick = install::deps::pick_own(entry, bundles);
  if (!pick) {
    constexpr std::size_t kNamed = 3;
    std::string found;
    for (std::size_t i = 0; i < apps.size() && i < kNamed; ++i) {
      if (i > 0) found += i + 1 == apps.size() ? " and " : ", ";
      found += base::text::visible(apps[i].filename().native());
    }
    if (apps.size() > kNamed) found += " and " + std::to_string(apps.size() - kNamed) + " more";
    return std::unexpected("the " + source + " holds no app of " + name + " — only " + found);
  }
  const std::filesystem::path& app = apps[pick->index];
  if (!pick->identified) {
    if (!refusals[pick->index].empty()) return std::unexpected(refusals[pick->index] + " — refusing to install it");
    return std::unexpected(base::text::visible(app.filename().native()) +
                           " has no readable Info.plist — refusing to install it");
  }
  return app;
}

std::expected<install::InstallOutcome, std::string> run_install(const std::string& slug,
                                                                const Progress& progress,
                                                                bool overwrite) {
  const std::filesystem::path applications = platform::mac_path("/Applications");

  // 1. Catalog with live feeds, and the entry.
  auto live = install::deps::load_live();
  auto found = catalog::find_entry(live.catalog.entries, slug);
  if (!found) return std::unexpected(found.error());
  const catalog::Entry& entry = *found;

  // 2. The first build that installs on this Mac.
  const catalog::Target* target = catalog::first_mac_target(entry);
  const std::string name = base::text::excerpt(entry.name);
  if (!target) return std::unexpected(name + " has no macOS build to install");

  // One install of the entry at a time across processes: the download, its temporary file and
  // the unpack folder are this run's alone from here on.
  const std::string waiting = "waiting for another install of " + name + " to finish";
  platform::fs::FileLock::Options wait_told;
  wait_told.waiting = [&] { progress(waiting, 0, 0); };
  const std::filesystem::path lock_path = install::entry_lock_path(slug);
  auto entry_lock = platform::fs::FileLock::acquire(lock_path, wait_told);
  if (!entry_lock)
    return std::unexpected("could not take the install lock of " + name + ": " + entry_lock.error());

  // 3. Never replace a running copy.
  if (overwrite) {
    if (auto m = install::deps::match_installed(entry); m && install::deps::is_running(m->path))
      return std::unexpected(name + " is running (" + base::text::visible(m->path) +
                             ") — quit it first; the Library never replaces a running app");
  }

  // 4. Free space.
  progress("preflight", 0, 0);
  auto pre = install::preflight(*target, applications);
  if (!pre) return std::unexpected(pre.error());
  if (!pre->ok) return std::unexpected(*pre->reason);

  // 5. Where the download goes, and the checksum it must have.
  const std::filesystem::path dir = platform::download_dir();
  const std::string file_name = install_names::download_file(*target, slug);
  const std::filesystem::path download = dir / file_name;
  const std::filesystem::path part = dir / install_names::part_file(file_name);
  const std::filesystem::path unpack = dir / install_names::unpack_folder(slug);
  std::optional<std::string> expected = target->sha256;
  if (!expected) {
    // Only the storage's answer that there is none lets the install go on without one.
    auto published = install::deps::sidecar_sha256(slug, target->platform);
    if (!published) return std::unexpected("could not read the published checksum — " + published.error());
    expected = std::move(*published);
  }

  // 6. A disk image is never installed unchecked.
  if (!expected && target->kind && *target->kind == "dmg")
    return std::unexpected(std::string("no published sha256 for this download — refusing to install it"));

  // 7. Reuse a kept download that matches.
  bool reused = false;
  if (expected) {
    // Only a regular file of the stated size is hashed.
    auto digest = install::sha256_file(download, target->size);
    if (digest && install::hashes_match(*expected, *digest)) {
      progress("verify", 0, 0);
      reused = true;
    }
  }
  if (!reused) {
    remove_quietly(download);

    // 8. Download afresh.
    if (!target->url) return std::unexpected(std::string("target has no url"));
    progress("download", 0, target->size.value_or(0));
    if (auto made = platform::make_own_folder(dir); !made) return std::unexpected(made.error());
    if (install::interrupted()) return std::unexpected(std::string(install::kInterrupted));
    const install::Partial partial(part, lock_path);
    // Never more than the size whose free space the preflight checked.
    auto got = install::download(*target->url, part, download, pre->download_bytes,
                                 [&](std::uint64_t done, std::uint64_t total) { progress("download", done, total); });
    if (!got) return std::unexpected(got.error());

    // 9. Checksum.
    progress("verify", 0, 0);
    if (expected) {
      auto digest = install::sha256_file(download);
      if (!digest) return std::unexpected(digest.error());
      if (!install::hashes_match(*expected, *digest)) {
        remove_quietly(download);
        return std::unexpected(std::string("sha256 does not match the published checksum — the download was discarded"));
      }
    }
  }

  // 10. Place the app: the entry's own, and only over the entry's own.
  std::filesystem::path app_name;  // the name it is placed under
  const install::Vet vet = [&](const std::filesystem::path& installed) -> std::expected<void, std::string> {
    const std::string shown = base::text::visible(installed.native());
    if (!install::deps::is_own(entry, installed))
      return std::unexpected(shown + " is another app, not " + name + " — the Library never replaces another app");
    if (overwrite && install::deps::is_running(installed.native()))
      return std::unexpected(name + " is running (" + shown +
                             ") — quit it first; the Library never replaces a running app");
    return {};
  };
  // The copy, before it takes the name, is the entry's own by the same rule as its source.
  const install::Accept accept = [&](const std::optional<std::string>& info_plist) -> std::expected<void, std::string> {
    const auto pick = install::deps::pick_own(entry, {install::deps::Bundle{applications / app_name, info_plist}});
    if (pick && pick->identified) return {};
    return std::unexpected("the copy of " + base::text::visible(app_name.native()) + " is another app, not " + name +
                           " — refusing to install it");
  };
  // From the unpacked or mounted folder: the entry's own app, held to its package's size and
  // to the room of Applications, then copied.
  const auto place_from = [&](const std::filesystem::path& folder, const std::string& source,
                              install::Packed::Kind kind) -> std::expected<std::filesystem::path, std::string> {
    auto app = own_app_in(entry, folder, source);
    if (!app) return std::unexpected(app.error());
    std::error_code size_error;
    const std::uint64_t bytes = std::filesystem::file_size(download, size_error);
    if (auto room = install::check_room(*app, applications, install::Packed{kind, size_error ? 0 : bytes}); !room)
      return std::unexpected(room.error());
    progress("copy", 0, 0);
    app_name = app->filename();
    return install::copy_app(*app, applications, overwrite, install::system_moves(), vet, accept,
                             [&] { progress(waiting, 0, 0); });
  };
  std::expected<std::filesystem::path, std::string> copied;
  if (install::interrupted()) return std::unexpected(std::string(install::kInterrupted));
  if (target->kind && *target->kind == "dmg") {
    progress("mount", 0, 0);
    auto mount = install::attach_recorded(download, platform::cache_dir());
    if (!mount) return std::unexpected(mount.error());
    copied = place_from(*mount, "disk image", install::Packed::disk_image);
    install::detach_recorded(*mount);
  } else {
    progress("unpack", 0, 0);
    const install::Partial unpacking(unpack, lock_path);
    auto unpacked = install::extract_tar_gz(download, unpack, applications);
    if (!unpacked) return std::unexpected(unpacked.error());
    copied = place_from(unpack, "archive", install::Packed::archive);
    std::error_code ec;
    std::filesystem::remove_all(unpack, ec);
  }
  if (!copied) return std::unexpected(copied.error());
  const std::filesystem::path placed = *copied;

  // 11. Signature checks of the placed copy.
  progress("verifying the installed copy", 0, 0);
  const install::BundleCheck check = install::verify_bundle(placed);

  // 12-13. Warning and quarantine.
  install::InstallOutcome out;
  out.slug = slug;
  out.installed_path = base::unicode::lossy_utf8(placed.native());
  out.codesign_ok = check.codesign_ok;
  out.spctl_ok = check.spctl_ok;
  out.spctl_output = check.spctl_output;
  if (!expected) out.warning = kNoChecksumWarning;
  if (target->signing && *target->signing == "estate-notarized" && check.codesign_ok && check.spctl_ok) {
    if (auto s = install::strip_quarantine(placed); !s) return std::unexpected(s.error());
    if (install::has_quarantine(placed)) {
      out.warning = "the quarantine flag could not be removed — macOS will ask before the first launch";
      out.quarantine_removed = false;
    } else {
      out.quarantine_removed = true;
    }
  } else {
    out.warning = "left quarantined: catalog signing is " + target->signing.value_or("unknown") +
                  ", codesign " + (check.codesign_ok ? "ok" : "FAILED") + ", Gatekeeper " +
                  (check.spctl_ok ? "accepted" : "REJECTED") + ". macOS will ask before the first launch.";
    out.quarantine_removed = false;
  }

  // 14. Version of the placed copy, read from inside it as before the copy.
  auto own = bundle::own_info_plist_bytes(placed);
  if (!own) return std::unexpected(own.error());
  std::optional<std::string> installed_build;
  static constexpr std::string_view kVersionKeys[] = {"CFBundleShortVersionString", "CFBundleVersion"};
  if (*own) {
    if (auto values = bundle::read_top_strings(**own, kVersionKeys)) {
      out.version = std::move((*values)[0]);
      if ((*values)[1]) installed_build = base::unicode::lossy_utf8(*(*values)[1]);
    }
  }

  // 15. Receipt.
  if (entry.release && entry.release->version)
    install::deps::record_install(slug, *entry.release->version, entry.release->build, installed_build);

  // 16.
  progress("done", 0, 0);
  return out;
}

}  // namespace

std::expected<install::InstallOutcome, std::string> install_slug(const std::string& slug,
                                                                 const Progress& progress,
                                                                 bool overwrite) {
  const Progress report = progress ? progress : Progress([](std::string_view, std::uint64_t, std::uint64_t) {});
  const install::InstallInFlight in_flight;
  return run_install(slug, report, overwrite);
}

}  // namespace lib
