// The view model: everything the window shows, already in the active UI language, plus the few
// numbers and flags that drive the layout. Plain owned values, compared field by field; the UI
// adds no wording of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/i18n/lang.hpp"
#include "core/i18n/languages.hpp"
#include "core/protocol/device.hpp"

namespace holvane_core::app {

enum class Screen : uint8_t { Pairing = 0, Devices = 1 };

enum class DeviceState : uint8_t { Connected = 0, Receiving = 1, Paused = 2, Offline = 3, Expired = 4 };

// The network chip of both screens.
struct NetworkChip {
  std::string name;     // shown in the chip
  std::string summary;  // the chip's accessible value

  friend bool operator==(const NetworkChip&, const NetworkChip&) = default;
};

// The pairing screen's code, countdown and labels.
struct PairingView {
  std::string qr_text;
  std::string countdown;
  std::string network_hint;
  std::string copy_label;
  std::string this_computer;
  float life = 0;  // remaining life of the code as a fraction of 60 s, 0 to 1
  bool has_devices = false;

  friend bool operator==(const PairingView&, const PairingView&) = default;
};

// The download folder panel of a device card.
struct FolderView {
  std::string name;
  std::string path;
  std::string size;
  std::string label;
  std::string description;
  std::optional<std::string> open_label;
  bool available = true;

  friend bool operator==(const FolderView&, const FolderView&) = default;
};

struct DeviceCard {
  std::string id;
  std::string name;
  std::string detail;
  std::string status;
  std::string remove_label;
  std::optional<FolderView> folder;
  std::string choose_label;
  protocol::device::DeviceKind kind = protocol::device::DeviceKind::Phone;
  DeviceState state = DeviceState::Offline;

  friend bool operator==(const DeviceCard&, const DeviceCard&) = default;
};

// The remove confirmation dialog.
struct ConfirmView {
  std::string device_id;
  std::string title;

  friend bool operator==(const ConfirmView&, const ConfirmView&) = default;
};

// The low-disk banner.
struct DiskAlert {
  std::string body;
  std::string used;
  std::string free_of_total;
  std::string percent;
  uint16_t per_mille = 0;  // fullness of the disk, 0 to 1000

  friend bool operator==(const DiskAlert&, const DiskAlert&) = default;
};

// One paths-too-long banner of a device.
struct TooLongAlert {
  std::string id;
  std::string body;
  std::vector<std::string> paths;  // empty while collapsed
  std::string more;
  std::string toggle_text;
  std::string toggle_label;
  std::string dismiss_label;
  bool expanded = false;

  friend bool operator==(const TooLongAlert&, const TooLongAlert&) = default;
};

struct DevicesView {
  std::string summary;
  std::vector<DeviceCard> cards;
  std::optional<ConfirmView> confirm;
  std::optional<DiskAlert> disk;
  std::optional<std::string> archive_alert;
  std::vector<TooLongAlert> too_long;

  friend bool operator==(const DevicesView&, const DevicesView&) = default;
};

// The folder-error dialog.
struct NoticeView {
  std::string title;
  std::string body;

  friend bool operator==(const NoticeView&, const NoticeView&) = default;
};

// The pair dialog of the request waiting for the user's answer.
struct PairConfirmView {
  std::string name;
  std::string title;
  std::string body;
  std::string code;  // two groups of three digits: "042 117"
  std::optional<std::string> name_warning;

  friend bool operator==(const PairConfirmView&, const PairConfirmView&) = default;
};

// One row of the language menu.
struct LanguageRow {
  i18n::Highlight native;
  i18n::Highlight english;
  bool current = false;  // the explicitly chosen language
  i18n::Lang language = i18n::Lang::En;

  friend bool operator==(const LanguageRow&, const LanguageRow&) = default;
};

struct LanguageMenuView {
  std::string query;
  std::string system_name;
  std::string heading;
  std::string count_text;
  std::vector<LanguageRow> rows;
  std::string no_match;  // empty while rows exist
  bool searching = false;
  bool system_chosen = false;

  friend bool operator==(const LanguageMenuView&, const LanguageMenuView&) = default;
};

struct ViewModel {
  std::string product_name;
  std::string pairing_title;
  std::string pairing_instruction;
  NetworkChip network;
  std::optional<PairingView> pairing;  // absent before the core has a pairing token
  DevicesView devices;
  std::optional<NoticeView> notice;
  std::string language_name;
  std::string language_label;
  std::optional<PairConfirmView> pair_confirm;
  std::optional<LanguageMenuView> menu;  // present only while the menu is open
  Screen screen = Screen::Pairing;
  bool quit_open = false;

  friend bool operator==(const ViewModel&, const ViewModel&) = default;
};

}  // namespace holvane_core::app
