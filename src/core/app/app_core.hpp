// The program's functional core: one value holding everything the desktop side knows, changed
// only by `handle`, one event at a time. It performs no I/O, reads no clock and draws no random
// numbers; outside work leaves as effects and comes back as events. Owned by the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "core/app/effects.hpp"
#include "core/app/events.hpp"
#include "core/app/gate_entry.hpp"
#include "core/app/view_model.hpp"
#include "core/archive.hpp"
#include "core/archive/job.hpp"
#include "core/i18n/lang.hpp"
#include "core/ports/network.hpp"
#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "core/protocol/pairing.hpp"
#include "core/registry.hpp"

namespace holvane_core::app {

// The phone app's store page, opened by OpenPlayStore.
inline constexpr std::string_view kStorePageUrl = "https://play.google.com/store/apps/details?id=app.holvane";

// A pairing token lives this long from its issue; a pending request is denied after as long.
inline constexpr uint64_t kTokenLifeSecs = 60;
// Pairing admits a new certificate only while fewer devices are paired.
inline constexpr size_t kMaxDevices = 32;
// The language menu keeps this many characters of the query.
inline constexpr size_t kQueryLimit = 64;

struct PairingToken {
  TimePoint expires;
  TokenBytes token{};

  friend bool operator==(const PairingToken&, const PairingToken&) = default;
};

// The one pair request waiting for the user's answer.
struct PendingPair {
  protocol::device::ValidPairRequest request;
  DeviceId device_id;  // the id the device gets if the user allows it
  TimePoint arrived;
  uint64_t pending_id = 0;
  Fingerprint fingerprint{};
  uint32_t code = 0;  // the confirmation code, below 1,000,000
};

// A pairing the user allowed that waits until the store holds the device.
struct SavingPair {
  uint64_t pending_id = 0;
  registry::Device device;  // with the offered id; placing it keeps a known certificate's id and folder
};

// An open sync session as the server reported it.
struct OpenSession {
  uint64_t files = 0;
  uint64_t files_left = 0;
  uint64_t serial = 0;
  TimePoint last_activity;

  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};

// The free and total bytes last seen on the folder's volume while receiving is paused.
struct Pause {
  uint64_t free = 0;
  uint64_t total = 0;

  friend bool operator==(const Pause&, const Pause&) = default;
};

// The notice dialog's content.
struct FolderNotice {
  // The folder could not be shown in the file manager.
  struct OpenFailed {
    std::filesystem::path folder;
  };
  // A picked folder was refused by the shell's checks.
  struct Refused {
    std::filesystem::path folder;
    uint8_t reason = 0;
  };

  std::variant<OpenFailed, Refused> value;
};

// An archive run in flight for one download folder.
struct ArchiveRun {
  uint64_t serial = 0;
  archive::ArchivePeriod period;
};

// The labels of the current and of the previous archive period.
struct ArchivePeriods {
  archive::ArchivePeriod current;
  archive::ArchivePeriod previous;
};

class AppCore {
 public:
  // The core over the loaded registry; everything else starts empty.
  static AppCore with_registry(registry::DeviceRegistry registry);

  // Set by the shell right after construction, before any event.
  void set_can_open_folders(bool can_open) { can_open_folders_ = can_open; }
  void set_archive_mode(archive::ArchiveMode mode) { archive_mode_ = mode; }
  void set_language(i18n::Lang lang) { language_ = lang; }
  void set_system_language(i18n::Lang lang) { system_language_ = lang; }
  // Nothing follows the system language.
  void set_chosen_language(std::optional<i18n::Lang> lang) { chosen_language_ = lang; }

  // The effects of one event, in the order the shell carries them out.
  std::vector<Effect> handle(Event event);

  // The complete, localised view of the current state.
  ViewModel view() const;

  // The devices the server admits: the registry's entries, paused for lack of space where the
  // core paused them, without a folder where the folder is unavailable.
  std::vector<GateEntry> gate_entries() const;

  // The encoded pairing payload of the current token; empty before start-up.
  std::string pairing_payload_text() const;
  protocol::pairing::PairPayload payload_for(const PairingToken& token) const;

  const registry::DeviceRegistry& registry() const { return registry_; }
  i18n::Lang language() const { return language_; }

 private:
  explicit AppCore(registry::DeviceRegistry registry) : registry_(std::move(registry)) {}

  bool started() const { return token_.has_value(); }
  const registry::Device* device(const DeviceId& id) const;
  registry::Device* device(const DeviceId& id);
  const registry::Device* device_with_fingerprint(const Fingerprint& fingerprint) const;
  registry::Device* device_with_fingerprint(const Fingerprint& fingerprint);
  void close_menu();
  bool token_due(TimePoint now) const;
  void rotate(const TokenBytes& token);
  uint64_t take_serial() { return next_serial_++; }
  Effect render() const { return effect::Render{view()}; }
  Effect save_devices() { return save_devices(registry_); }
  // A save of `stored`, which is the registry or what it is about to become.
  Effect save_devices(const registry::DeviceRegistry& stored);

  // One handler per event.
  std::vector<Effect> on(const event::Started& e);
  std::vector<Effect> on(const event::Tick& e);
  std::vector<Effect> on(const event::RenewNow& e);
  std::vector<Effect> on(const event::CopyCode& e);
  std::vector<Effect> on(const event::AddDevice& e);
  std::vector<Effect> on(const event::BackToDevices& e);
  std::vector<Effect> on(const event::AskRemove& e);
  std::vector<Effect> on(const event::CancelRemove& e);
  std::vector<Effect> on(const event::ConfirmRemove& e);
  std::vector<Effect> on(const event::Unpair& e);
  std::vector<Effect> on(const event::OpenPlayStore& e);
  std::vector<Effect> on(const event::ChooseFolder& e);
  std::vector<Effect> on(const event::OpenFolder& e);
  std::vector<Effect> on(const event::FolderOpenFailed& e);
  std::vector<Effect> on(const event::DismissFolderError& e);
  std::vector<Effect> on(const event::FolderChecked& e);
  std::vector<Effect> on(const event::FolderPicked& e);
  std::vector<Effect> on(const event::FolderMeasured& e);
  std::vector<Effect> on(const event::PairAttempt& e);
  std::vector<Effect> on(const event::AllowPair& e);
  std::vector<Effect> on(const event::DenyPair& e);
  std::vector<Effect> on(const event::PairAbandoned& e);
  std::vector<Effect> on(const event::Seen& e);
  std::vector<Effect> on(const event::SyncOpened& e);
  std::vector<Effect> on(const event::FileReceived& e);
  std::vector<Effect> on(const event::SyncClosed& e);
  std::vector<Effect> on(const event::FolderUnavailable& e);
  std::vector<Effect> on(const event::PathsTooLong& e);
  std::vector<Effect> on(const event::TooLongRowsLoaded& e);
  std::vector<Effect> on(const event::ToggleTooLong& e);
  std::vector<Effect> on(const event::DismissTooLong& e);
  std::vector<Effect> on(const event::DiskProbed& e);
  std::vector<Effect> on(const event::ProbeAbandoned& e);
  std::vector<Effect> on(const event::DiskFull& e);
  std::vector<Effect> on(const event::CheckDiskAgain& e);
  std::vector<Effect> on(const event::ArchiveFinished& e);
  std::vector<Effect> on(const event::NetworkChanged& e);
  std::vector<Effect> on(const event::TrayHostChanged& e);
  std::vector<Effect> on(const event::CloseRequested& e);
  std::vector<Effect> on(const event::CancelQuit& e);
  std::vector<Effect> on(const event::ConfirmQuit& e);
  std::vector<Effect> on(const event::TrayChoice& e);
  std::vector<Effect> on(const event::ShowWindow& e);
  std::vector<Effect> on(const event::TerminationSignal& e);
  std::vector<Effect> on(const event::Shutdown& e);
  std::vector<Effect> on(const event::ToggleLanguageMenu& e);
  std::vector<Effect> on(const event::CloseLanguageMenu& e);
  std::vector<Effect> on(const event::LanguageQueryChanged& e);
  std::vector<Effect> on(const event::ClearLanguageQuery& e);
  std::vector<Effect> on(const event::ChooseLanguage& e);
  std::vector<Effect> on(const event::OpenAbout& e);
  std::vector<Effect> on(const event::DevicesSaved& e);

  // Pairing.
  std::vector<Effect> pair_attempt(const event::PairAttempt& e);
  std::vector<Effect> allow_pair();
  std::optional<Effect> deny_unanswered_pair();
  // The answer to the allowed pairing that waits for the store, if any.
  std::vector<Effect> pairing_saved(bool saved);
  static void place_paired(registry::DeviceRegistry& registry, registry::Device added);

  // Window and tray.
  std::vector<Effect> tray_host_changed(bool present);
  std::vector<Effect> close_requested();
  std::vector<Effect> show_window();
  std::vector<Effect> open_about();
  std::vector<Effect> quit();

  // Download folders, measurement and sync sessions.
  std::vector<Effect> choose_folder(const DeviceId& id);
  std::vector<Effect> open_folder(const DeviceId& id);
  std::vector<Effect> folder_picked(const DeviceId& id, const std::optional<std::filesystem::path>& folder);
  std::vector<Effect> folder_measured(const FolderMeasurement& result, const DeviceId& id, uint64_t serial);
  std::vector<Effect> remeasure_folder(const DeviceId& id);
  std::vector<Effect> measure_folders();
  std::vector<Effect> remeasure_due(TimePoint now);
  std::vector<Effect> sync_closed(const DeviceId& id, uint64_t serial);
  std::vector<Effect> expire_sessions(TimePoint now);

  // Disk space watch.
  std::vector<Effect> disk_probed(const std::optional<ports::DiskSpace>& space, const DeviceId& id, uint64_t serial);
  std::vector<Effect> disk_full(const event::DiskFull& report);
  std::vector<Effect> check_disk_again();
  std::vector<Effect> probe_due_disks(TimePoint now);
  Effect start_probing(const DeviceId& id, const std::filesystem::path& folder, TimePoint at);

  // Archive scheduling: whether the registry changed, and the jobs.
  std::optional<ArchivePeriods> archive_periods() const;
  bool archive_check_is_due(TimePoint now) const;
  std::pair<bool, std::vector<archive::ArchiveJob>> archive_check();
  std::vector<Effect> archive_finished(const std::filesystem::path& folder, uint64_t serial,
                                       const archive::ArchiveOutcome& outcome);
  // The recorded period of each listed device moves to `label`, never backwards.
  static void mark_archived(std::vector<registry::Device>& devices, std::span<const DeviceId> ids,
                            const archive::ArchivePeriod& label);
  // Drops failed folders that no available device uses any more.
  void forget_unused_archive_folders();

  // Removal and expiry.
  std::vector<Effect> confirm_remove();
  std::vector<Effect> remove_device(const DeviceId& id);
  bool refresh_expired();

  // Parts of the view.
  std::unordered_map<DeviceId, std::string> display_names() const;
  std::string display_name(const registry::Device& device) const;
  DevicesView devices_view() const;
  std::optional<FolderView> folder_view(const registry::Device& device) const;
  std::optional<DiskAlert> disk_alert() const;
  // One Render when the disk banner differs from `before`, else nothing.
  std::vector<Effect> render_if_alert_changed(const std::optional<DiskAlert>& before) const;
  std::optional<std::string> archive_alert() const;
  // The display names of the devices whose download folder is one of `folders`, registry order.
  std::vector<std::string> folder_alert(std::span<const std::filesystem::path> folders) const;
  std::vector<TooLongAlert> too_long_alerts() const;

  registry::DeviceRegistry registry_;
  ports::NetworkState network_;
  std::optional<DeviceId> removing_;
  std::optional<PendingPair> pending_pair_;
  std::optional<SavingPair> saving_pair_;
  std::set<DeviceId> choosing_folder_;
  std::map<DeviceId, uint64_t> measuring_;
  std::set<DeviceId> unreadable_folders_;
  std::set<DeviceId> unavailable_folders_;
  std::map<DeviceId, TimePoint> measure_retry_;
  std::map<DeviceId, OpenSession> sessions_;
  std::set<DeviceId> seen_;
  std::set<DeviceId> expired_;
  std::map<DeviceId, Pause> paused_;
  std::map<DeviceId, TimePoint> last_disk_check_;
  std::map<DeviceId, uint64_t> probing_;
  std::string language_query_;
  std::optional<ClipboardText> clipboard_;
  std::optional<ClipboardText> clipboard_stale_;
  std::vector<std::pair<std::filesystem::path, ArchiveRun>> archiving_;  // download folder to run
  std::vector<std::filesystem::path> archive_failures_;                  // folders whose last run failed
  std::optional<FolderNotice> notice_;
  std::map<DeviceId, TooLongRows> too_long_;
  std::set<DeviceId> too_long_expanded_;
  std::map<DeviceId, uint64_t> too_long_loading_;
  std::map<DeviceId, int64_t> too_long_dismissed_;

  TimePoint now_ = TimePoint::epoch();
  std::optional<PairingToken> token_;
  std::optional<TimePoint> copied_at_;
  std::optional<TimePoint> last_archive_check_;
  Fingerprint own_fingerprint_{};
  uint64_t next_serial_ = 1;
  int32_t utc_offset_minutes_ = 0;
  uint16_t port_ = 0;
  bool show_devices_ = false;
  bool registry_dirty_ = false;
  bool save_owed_ = false;        // the last save failed: every tick saves again until one succeeds
  bool removal_unsaved_ = false;  // a removal the store may not hold yet
  bool tray_present_ = false;
  bool hidden_to_tray_ = false;
  bool quit_confirm_open_ = false;
  bool quitting_ = false;
  bool menu_open_ = false;
  bool can_open_folders_ = false;
  archive::ArchiveMode archive_mode_ = archive::ArchiveMode::Off;
  i18n::Lang language_ = i18n::Lang::En;
  i18n::Lang system_language_ = i18n::Lang::En;
  std::optional<i18n::Lang> chosen_language_;
};

// The folder's last component when it is a name, else the whole path; invalid UTF-8 replaced.
std::string folder_name(const std::filesystem::path& folder);

}  // namespace holvane_core::app
