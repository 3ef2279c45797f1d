// Every action the core asks the shell for, as plain data the shell carries out in list order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/app/gate_entry.hpp"
#include "core/app/view_model.hpp"
#include "core/archive/job.hpp"
#include "core/i18n/lang.hpp"
#include "core/protocol/device.hpp"
#include "core/registry.hpp"

namespace holvane_core::app {

// A text the core puts on the clipboard or asks to clear; a clear applies only while the
// clipboard still holds exactly this text.
struct ClipboardText {
  std::string text;

  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

namespace effect {

using registry::DeviceId;

struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct OpenFolder {
  DeviceId device_id;
  std::filesystem::path folder;
  friend bool operator==(const OpenFolder&, const OpenFolder&) = default;
};
struct CopyText {
  ClipboardText text;
  friend bool operator==(const CopyText&, const CopyText&) = default;
};
struct ClearClipboard {
  ClipboardText text;
  friend bool operator==(const ClearClipboard&, const ClearClipboard&) = default;
};
struct AnswerPair {
  protocol::device::PairOutcome outcome;
  uint64_t pending_id = 0;
  friend bool operator==(const AnswerPair&, const AnswerPair&) = default;
};
struct SaveDevices {
  registry::RegistrySnapshot snapshot;
  // The list lacks a removed device that the stored file may still hold: a file that cannot be
  // replaced must not stay, or the device would be paired again at the next start.
  bool revokes = false;
  friend bool operator==(const SaveDevices&, const SaveDevices&) = default;
};
// Replaces the server gate's admitted devices.
struct UpdateGate {
  std::vector<GateEntry> entries;
  friend bool operator==(const UpdateGate&, const UpdateGate&) = default;
};
struct ExpireSession {
  DeviceId device_id;
  uint64_t serial = 0;
  friend bool operator==(const ExpireSession&, const ExpireSession&) = default;
};
// Reads the device's stored too-long rows with ids above `after`.
struct LoadTooLong {
  DeviceId device_id;
  uint64_t serial = 0;
  int64_t after = 0;
  friend bool operator==(const LoadTooLong&, const LoadTooLong&) = default;
};
// Deletes the device's stored too-long rows up to and including `up_to`.
struct ForgetTooLong {
  DeviceId device_id;
  int64_t up_to = 0;
  friend bool operator==(const ForgetTooLong&, const ForgetTooLong&) = default;
};
// Forgets a removed device's stored rows and partial files.
struct ForgetDevice {
  DeviceId device_id;
  std::optional<std::filesystem::path> folder;
  friend bool operator==(const ForgetDevice&, const ForgetDevice&) = default;
};
struct PickFolder {
  DeviceId device_id;
  std::string title;
  friend bool operator==(const PickFolder&, const PickFolder&) = default;
};
struct MeasureFolder {
  DeviceId device_id;
  std::filesystem::path folder;
  uint64_t serial = 0;
  friend bool operator==(const MeasureFolder&, const MeasureFolder&) = default;
};
struct ProbeDisk {
  DeviceId device_id;
  std::filesystem::path folder;
  uint64_t serial = 0;
  friend bool operator==(const ProbeDisk&, const ProbeDisk&) = default;
};
struct ArchiveFolder {
  archive::ArchiveJob job;
  friend bool operator==(const ArchiveFolder&, const ArchiveFolder&) = default;
};
// Answers the window's pending close request by hiding the window.
struct AnswerClose {
  friend bool operator==(const AnswerClose&, const AnswerClose&) = default;
};
struct ShowWindow {
  friend bool operator==(const ShowWindow&, const ShowWindow&) = default;
};
struct OpenAbout {
  friend bool operator==(const OpenAbout&, const OpenAbout&) = default;
};
// Ends the UI event loop.
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
// The active language changed: every text is refilled now.
struct ApplyLanguage {
  i18n::Lang language = i18n::Lang::En;
  friend bool operator==(const ApplyLanguage&, const ApplyLanguage&) = default;
};
// Persists the choice; nothing follows the system language.
struct StoreLanguage {
  std::optional<i18n::Lang> language;
  friend bool operator==(const StoreLanguage&, const StoreLanguage&) = default;
};
struct Render {
  ViewModel view;
  friend bool operator==(const Render&, const Render&) = default;
};

}  // namespace effect

// The alternative index is the effect's number; Render, which has none, comes last.
using Effect = std::variant<
    effect::OpenUrl, effect::OpenFolder, effect::CopyText, effect::ClearClipboard, effect::AnswerPair,      // 0-4
    effect::SaveDevices, effect::UpdateGate, effect::ExpireSession, effect::LoadTooLong,                    // 5-8
    effect::ForgetTooLong, effect::ForgetDevice, effect::PickFolder, effect::MeasureFolder,                 // 9-12
    effect::ProbeDisk, effect::ArchiveFolder, effect::AnswerClose, effect::ShowWindow, effect::OpenAbout,   // 13-17
    effect::Quit, effect::ApplyLanguage, effect::StoreLanguage,                                             // 18-20
    effect::Render>;

static_assert(std::variant_size_v<Effect> == 22);
static_assert(std::is_same_v<std::variant_alternative_t<14, Effect>, effect::ArchiveFolder>);
static_assert(std::is_same_v<std::variant_alternative_t<20, Effect>, effect::StoreLanguage>);

}  // namespace holvane_core::app
