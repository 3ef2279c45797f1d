// The test ports of the headless shell: a window that prints what a user would see (the pairing
// payload, the pair dialog) and an observer of dispatches that prints the harness's other lines and
// finishes the commands that wait for a job; a scripted folder picker, a tray without a host, a
// memory clipboard, a fixed network, and a store of the paired devices that can cut the run short.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ports/clipboard.hpp"
#include "core/ports/network.hpp"
#include "core/ports/opener.hpp"
#include "core/ports/store.hpp"
#include "core/ports/tray.hpp"
#include "desktop/shell/app_shell.hpp"
#include "output.hpp"
#include "server/store.hpp"

namespace holvane_harness {

namespace app = holvane_core::app;
namespace ports = holvane_core::ports;
namespace shell = holvane_desktop::shell;

class HarnessView final : public shell::Window, public shell::DispatchObserver {
 public:
  // Commands that finish when a job's answer has been dispatched.
  void expect_folder(const holvane_core::registry::DeviceId& id) { ++folder_waits_[id]; }
  void drop_folder_wait(const holvane_core::registry::DeviceId& id) {
    if (auto it = folder_waits_.find(id); it != folder_waits_.end() && --it->second == 0) folder_waits_.erase(it);
  }
  // Around a dispatch of CheckDiskAgain: the probes it starts are collected.
  void collect_probes() {
    collecting_ = true;
    collected_.clear();
  }
  std::set<uint64_t> collected_probes() {
    collecting_ = false;
    return std::move(collected_);
  }
  void wait_for_probes(std::set<uint64_t> serials) { probe_waits_.push_back(std::move(serials)); }
  // Whether the last ChooseFolder dispatch opened a folder dialog.
  bool dialog_opened() const { return dialog_opened_; }

  // Window
  void connect(std::shared_ptr<const shell::UiActions>) override {}
  void render(const app::ViewModel& view) override;
  void set_texts(holvane_core::i18n::Lang) override {}
  std::expected<void, std::string> show() override { return {}; }
  std::expected<void, std::string> show_about(holvane_core::i18n::Lang) override { return {}; }
  void hide_about() override {}

  // DispatchObserver
  void before(const app::Event& event) override;
  void handled(const std::vector<app::Effect>& effects) override;
  void after() override;

 private:
  struct Dialog {
    uint64_t pending_id = 0;
    holvane_core::protocol::device::ValidPairRequest request;
    holvane_core::protocol::Fingerprint fingerprint{};
  };
  // What one dispatch reports once it is done.
  struct Frame {
    enum class Kind { Other, Attempt, Abandoned, Archive, Picked, Checked, Probe, ChooseFolder } kind = Kind::Other;
    uint64_t id = 0;  // pending id, archive serial or probe serial
    bool withdrawn = false;
    nlohmann::ordered_json outcome;
    std::optional<holvane_core::registry::DeviceId> device;
    bool has_folder = false;
    uint8_t reason = 0;
  };

  void finish_folder(const holvane_core::registry::DeviceId& id, std::optional<std::string> error);

  std::string shown_payload_;
  std::optional<Dialog> opening_;     // the attempt being handled that the core did not answer at once
  std::optional<uint64_t> dialog_;    // the pending id of the dialog on screen
  std::map<uint64_t, holvane_core::protocol::Fingerprint> attempts_;
  std::vector<Frame> frames_;
  std::map<holvane_core::registry::DeviceId, unsigned> folder_waits_;
  bool collecting_ = false;
  std::set<uint64_t> collected_;
  std::vector<std::set<uint64_t>> probe_waits_;
  bool dialog_opened_ = false;
  bool save_failing_ = false;
};

// Answers each folder dialog with the next primed folder, or as cancelled when none is primed.
class ScriptedPicker final : public ports::FolderPicker {
 public:
  void prime(std::filesystem::path folder);
  // Takes back the folder primed last, when no dialog came to answer with it.
  void withdraw_last();
  void pick(const std::string& title, const std::string& parent, ports::FolderReply reply) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::filesystem::path> primed_;
};

// No tray host: the shell is told so, and the harness keeps the events to choose Quit.
class HeadlessTray final : public ports::Tray {
 public:
  void install(std::span<const ports::TrayItem> items, std::shared_ptr<const ports::TrayEvents> events) override;
  void relabel(std::span<const ports::TrayItem>) override {}
  void remove() override {}
  std::shared_ptr<const ports::TrayEvents> events() const { return events_; }

 private:
  std::shared_ptr<const ports::TrayEvents> events_;
};

class MemoryClipboard final : public ports::ClipboardWriter {
 public:
  void set_text(const std::string& text) const override;
  void clear_if(const std::string& text) const override;
  void shutdown() const override {}

 private:
  mutable std::mutex mutex_;
  mutable std::string text_;
};

class FixedNetwork final : public ports::NetworkInfo {
 public:
  ports::NetworkState current() const override { return {.name = std::nullopt, .ipv4 = ports::Ipv4{127, 0, 0, 1}}; }
};

class NoBrowser final : public ports::UrlOpener {
 public:
  std::expected<void, std::string> open(const std::string&) const override { return std::unexpected(std::string("no browser in the harness")); }
};

// The JSON file store of devices.json; with `stop_at`, the harness kills itself the instant a list
// that names that download folder is in place, as a run cut short between two saves would end.
class StoppingStore final : public ports::Store {
 public:
  StoppingStore(std::filesystem::path path, std::optional<std::filesystem::path> stop_at);
  std::expected<std::optional<holvane_core::registry::RegistrySnapshot>, ports::StoreError> load() const override;
  std::expected<void, ports::StoreError> save(const holvane_core::registry::RegistrySnapshot& snapshot) const override;
  std::expected<size_t, ports::StoreError> record_removals(const holvane_core::registry::RegistrySnapshot& kept) const override;

 private:
  holvane_server::store::JsonFileStore file_;
  std::optional<std::filesystem::path> stop_at_;
};

class LoopExit final : public ports::AppExit {
 public:
  void exit() const override;
};

}  // namespace holvane_harness
