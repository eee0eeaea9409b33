// The kit's services with nothing behind them: no update, no dialogs, tasks run inline, the
// scheduler stops at its first sleep. Tests override what they script.
#pragma once

#include "zarn-updater/lib.hpp"

namespace zt {

class QuietKitServices : public zarn_updater::Services {
 public:
  std::expected<std::optional<updater::Update>, std::string> check() override { return std::nullopt; }
  std::expected<void, std::string> download_and_install(const updater::Update&, const zarn_updater::ChunkFn&,
                                                        const std::function<void()>&) override {
    return {};
  }
  std::expected<void, std::string> restart() override { return {}; }
  void alert(const std::string&, const std::string&) override {}
  std::optional<std::string> ask(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  void on_main(const std::function<void()>& work) override { work(); }
  void spawn(std::function<void()> task) override { task(); }
  std::uint64_t now() override { return 0; }
  bool sleep(std::uint64_t) override { return false; }
};

}  // namespace zt
