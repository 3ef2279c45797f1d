// Every input of the core: the shell's timers, the UI's actions, the server's reports through the
// gate, the answers of background jobs, the tray, the second launch, signals and shutdown. Time
// and fresh random bytes travel inside the events; the core reads no clock and draws nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "core/archive/job.hpp"
#include "core/i18n/lang.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/network.hpp"
#include "core/ports/tray.hpp"
#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "core/registry/device_id.hpp"

namespace holvane_core::app {

using holvane_base::TimePoint;
using protocol::Fingerprint;
using protocol::TokenBytes;
using registry::DeviceId;

// The too-long paths of one device loaded from the file index.
struct TooLongRows {
  std::vector<std::string> paths;  // the loaded path texts, in stored order
  uint64_t count = 0;              // the device's stored rows with ids above the load's `after`
  int64_t newest_id = 0;           // the newest of those rows; 0 when there is none

  friend bool operator==(const TooLongRows&, const TooLongRows&) = default;
};

// The result of measuring a download folder.
struct FolderMeasurement {
  struct Size {
    uint64_t bytes = 0;  // total size of the folder's regular files
    friend bool operator==(const Size&, const Size&) = default;
  };
  // The folder exists but could not be listed.
  struct Unreadable {
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  // The folder cannot be used as a download folder.
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::variant<Size, Unreadable, Unavailable> value;

  friend bool operator==(const FolderMeasurement&, const FolderMeasurement&) = default;
};

namespace event {

struct Started {
  ports::NetworkState network;
  TimePoint now;
  Fingerprint own_fingerprint{};
  int32_t utc_offset_minutes = 0;
  uint16_t port = 0;
  TokenBytes token{};
};
struct Tick {
  TimePoint now;
  int32_t utc_offset_minutes = 0;
  TokenBytes token{};
};
struct RenewNow {
  TimePoint now;
  TokenBytes token{};
};
struct CopyCode {
  TimePoint now;
  TokenBytes token{};
};
struct AddDevice {
  TimePoint now;
  TokenBytes token{};
};
struct BackToDevices {
  TimePoint now;
  TokenBytes token{};
};
struct AskRemove {
  DeviceId device_id;
};
struct CancelRemove {};
struct ConfirmRemove {};
struct Unpair {
  Fingerprint fingerprint{};
};
struct OpenPlayStore {};
struct ChooseFolder {
  DeviceId device_id;
};
struct OpenFolder {
  DeviceId device_id;
};
struct FolderOpenFailed {
  std::filesystem::path folder;
};
struct DismissFolderError {};
// A picked folder that the shell's checks refused, with the reason byte.
struct FolderChecked {
  DeviceId device_id;
  std::filesystem::path folder;
  uint8_t reason = 0;
};
// The folder dialog's answer; no folder when it was cancelled.
struct FolderPicked {
  DeviceId device_id;
  std::optional<std::filesystem::path> folder;
};
struct FolderMeasured {
  FolderMeasurement measurement;
  DeviceId device_id;
  uint64_t serial = 0;
};
struct PairAttempt {
  protocol::device::ValidPairRequest request;
  Fingerprint fingerprint{};  // of the phone's client certificate
  TimePoint now;
  TokenBytes token{};
  DeviceId device_id;       // the id the device gets if the user allows it
  uint64_t pending_id = 0;  // the id under which the server request waits for its answer
};
struct AllowPair {};
struct DenyPair {};
struct PairAbandoned {
  uint64_t pending_id = 0;
};
struct Seen {
  Fingerprint fingerprint{};
  TimePoint now;
};
struct SyncOpened {
  DeviceId device_id;
  TimePoint now;
  uint64_t serial = 0;
  uint64_t files = 0;
};
struct FileReceived {
  DeviceId device_id;
  TimePoint now;
  uint64_t serial = 0;
  uint64_t files_left = 0;
};
struct SyncClosed {
  DeviceId device_id;
  uint64_t serial = 0;
};
struct FolderUnavailable {
  DeviceId device_id;
};
struct PathsTooLong {
  DeviceId device_id;
};
struct TooLongRowsLoaded {
  DeviceId device_id;
  TooLongRows rows;
  uint64_t serial = 0;
};
struct ToggleTooLong {
  DeviceId device_id;
};
struct DismissTooLong {
  DeviceId device_id;
};
// No figures when the probe failed or did not answer in time.
struct DiskProbed {
  std::optional<ports::DiskSpace> space;
  DeviceId device_id;
  uint64_t serial = 0;
};
struct ProbeAbandoned {
  DeviceId device_id;
  uint64_t serial = 0;
};
// The server found too little free space on the volume of the folder it used.
struct DiskFull {
  DeviceId device_id;
  std::filesystem::path folder;
  uint64_t free = 0;
  uint64_t total = 0;
  TimePoint now;
};
struct CheckDiskAgain {};
struct ArchiveFinished {
  std::filesystem::path folder;
  uint64_t serial = 0;
  archive::ArchiveOutcome outcome;
};
struct NetworkChanged {
  ports::NetworkState network;
};
struct TrayHostChanged {
  bool present = false;
};
struct CloseRequested {};
struct CancelQuit {};
struct ConfirmQuit {};
struct TrayChoice {
  ports::TrayAction action = ports::TrayAction::OpenWindow;
};
struct ShowWindow {};
struct TerminationSignal {};
struct Shutdown {};
struct ToggleLanguageMenu {};
struct CloseLanguageMenu {};
struct LanguageQueryChanged {
  std::string text;
};
struct ClearLanguageQuery {};
// Nothing follows the system language.
struct ChooseLanguage {
  std::optional<i18n::Lang> language;
};
struct OpenAbout {};
// The store's answer to the SaveDevices the shell carried out last: whether it now holds that list.
struct DevicesSaved {
  bool saved = false;
};

}  // namespace event

// The alternative index is the event's number.
using Event = std::variant<
    event::Started, event::Tick, event::RenewNow, event::CopyCode, event::AddDevice,                       // 0-4
    event::BackToDevices, event::AskRemove, event::CancelRemove, event::ConfirmRemove, event::Unpair,     // 5-9
    event::OpenPlayStore, event::ChooseFolder, event::OpenFolder, event::FolderOpenFailed,                // 10-13
    event::DismissFolderError, event::FolderChecked, event::FolderPicked, event::FolderMeasured,          // 14-17
    event::PairAttempt, event::AllowPair, event::DenyPair, event::PairAbandoned, event::Seen,             // 18-22
    event::SyncOpened, event::FileReceived, event::SyncClosed, event::FolderUnavailable,                  // 23-26
    event::PathsTooLong, event::TooLongRowsLoaded, event::ToggleTooLong, event::DismissTooLong,           // 27-30
    event::DiskProbed, event::ProbeAbandoned, event::DiskFull, event::CheckDiskAgain,                     // 31-34
    event::ArchiveFinished, event::NetworkChanged, event::TrayHostChanged, event::CloseRequested,         // 35-38
    event::CancelQuit, event::ConfirmQuit, event::TrayChoice, event::ShowWindow,                          // 39-42
    event::TerminationSignal, event::Shutdown, event::ToggleLanguageMenu, event::CloseLanguageMenu,       // 43-46
    event::LanguageQueryChanged, event::ClearLanguageQuery, event::ChooseLanguage, event::OpenAbout,      // 47-50
    event::DevicesSaved>;                                                                                 // 51

static_assert(std::variant_size_v<Event> == 52);
static_assert(std::is_same_v<std::variant_alternative_t<18, Event>, event::PairAttempt>);
static_assert(std::is_same_v<std::variant_alternative_t<37, Event>, event::TrayHostChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<50, Event>, event::OpenAbout>);

}  // namespace holvane_core::app
