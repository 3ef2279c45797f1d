// The harness's shell: the core on the UI thread, the few effects the harness carries out
// (gate updates, saving devices, disk probes, archive runs, answers to pair requests, the pairing
// screen's text and its pair dialog) and the stdin commands. Every other effect is ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_core.hpp"
#include "server/runtime.hpp"
#include "server/store.hpp"
#include "server/sync/shared.hpp"
#include "harness_gate.hpp"
#include "output.hpp"
#include "support.hpp"
#include "ui_loop.hpp"

namespace holvane_harness {

struct DriverParts {
  std::shared_ptr<UiLoop> loop;
  std::shared_ptr<HarnessGate> gate;
  std::shared_ptr<HarnessDisk> disk;
  std::shared_ptr<holvane_server::runtime::Pool> short_io;   // runs the disk probes
  std::shared_ptr<holvane_server::runtime::Pool> long_work;  // runs the archive runs, one at a time
  std::shared_ptr<const holvane_server::store::JsonFileStore> store;
  std::shared_ptr<holvane_server::sync::SyncContext> sync;  // expires sessions, forgets removed devices
};

class Driver {
 public:
  // `quit` runs on the UI thread when the loop is to end; `by_command` tells whether the quit
  // command asked for it.
  Driver(app::AppCore core, DriverParts parts, std::function<void(bool by_command)> quit);

  // Handles Started and fills the gate; the effects are returned for `carry_out`.
  std::vector<app::Effect> start(app::event::Started started);
  void carry_out(std::vector<app::Effect> effects);

  // The rest run on the UI thread.
  void handle(app::Event event);
  void tick();
  void command(std::string_view line);
  // The core's last words: Shutdown and its effects (the devices saved when they changed).
  void shutdown();

 private:
  // A pair request as the dialog shows it.
  struct Dialog {
    uint64_t pending_id = 0;
    holvane_core::protocol::device::ValidPairRequest request;
    holvane_core::protocol::Fingerprint fingerprint{};
  };

  void pair_attempt(app::event::PairAttempt attempt);
  void pair_abandoned(app::event::PairAbandoned abandoned);
  void show(const app::ViewModel& view);
  void print_paired(const holvane_core::registry::DeviceId& id) const;
  void probe(const app::effect::ProbeDisk& probe);
  void probed(app::event::DiskProbed result);
  void free_bytes(const nlohmann::json& command);
  void set_folder(const nlohmann::json& command);
  void remove(const nlohmann::json& command);
  void forget(app::effect::ForgetDevice forget);
  void archive(holvane_core::archive::ArchiveJob job);
  void start_archive();
  void archived(app::event::ArchiveFinished finished);

  app::AppCore core_;
  DriverParts parts_;
  std::function<void(bool)> quit_;
  holvane_core::protocol::Fingerprint own_fingerprint_{};
  std::string shown_payload_;
  // The attempt being handled that the core did not answer at once: its Render opens the dialog.
  std::optional<Dialog> opening_;
  // The pending id of the dialog on screen.
  std::optional<uint64_t> dialog_;
  // The probes each free_bytes command still waits for, in command order.
  std::vector<std::set<uint64_t>> free_bytes_waits_;
  // Archive jobs waiting for the run in progress, in effect order.
  std::deque<holvane_core::archive::ArchiveJob> archive_queue_;
  bool archiving_ = false;
};

}  // namespace holvane_harness
