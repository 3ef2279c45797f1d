// Small builders for driving AppCore through stories: times, fingerprints, tokens, devices, a
// started core, and readable printing of effect lists when an expectation fails.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/i18n/catalog.hpp"
#include "core/protocol/pairing.hpp"

namespace holvane_core::app {

// Turns one effect into a short label for failure messages. The final else takes whatever the
// chain has not matched and reads `view`, so an effect type added without a branch of its own
// stops compiling unless it has such a member. Labels leave fields out: UpdateGate shows just its
// entry count, so two lists can print alike and still compare unequal.
inline std::string describe(const Effect& fx) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // `if constexpr` discards the branches that don't match T, which lets a branch name fields
        // the other alternatives lack.
        if constexpr (std::is_same_v<T, effect::OpenUrl>) return "OpenUrl(" + e.url + ")";
        else if constexpr (std::is_same_v<T, effect::OpenFolder>) return "OpenFolder(" + e.folder.native() + ")";
        else if constexpr (std::is_same_v<T, effect::CopyText>) return "CopyText(" + e.text.text + ")";
        else if constexpr (std::is_same_v<T, effect::ClearClipboard>) return "ClearClipboard(" + e.text.text + ")";
        else if constexpr (std::is_same_v<T, effect::AnswerPair>)
          return fmt::format("AnswerPair(outcome {}, pending {})", e.outcome.value.index(), e.pending_id);
        else if constexpr (std::is_same_v<T, effect::SaveDevices>)
          return fmt::format("SaveDevices({} devices{})", e.snapshot.devices.size(), e.revokes ? ", revokes" : "");
        else if constexpr (std::is_same_v<T, effect::UpdateGate>) return fmt::format("UpdateGate({} entries)", e.entries.size());
        else if constexpr (std::is_same_v<T, effect::ExpireSession>)
          return fmt::format("ExpireSession({}, {})", e.device_id.str(), e.serial);
        else if constexpr (std::is_same_v<T, effect::LoadTooLong>)
          return fmt::format("LoadTooLong({}, serial {}, after {})", e.device_id.str(), e.serial, e.after);
        else if constexpr (std::is_same_v<T, effect::ForgetTooLong>)
          return fmt::format("ForgetTooLong({}, {})", e.device_id.str(), e.up_to);
        else if constexpr (std::is_same_v<T, effect::ForgetDevice>)
          return "ForgetDevice(" + e.device_id.str() + ", " + (e.folder ? e.folder->native() : "no folder") + ")";
        else if constexpr (std::is_same_v<T, effect::PickFolder>) return "PickFolder(" + e.title + ")";
        else if constexpr (std::is_same_v<T, effect::MeasureFolder>)
          return fmt::format("MeasureFolder({}, {}, {})", e.device_id.str(), e.folder.native(), e.serial);
        else if constexpr (std::is_same_v<T, effect::ProbeDisk>)
          return fmt::format("ProbeDisk({}, {}, {})", e.device_id.str(), e.folder.native(), e.serial);
        else if constexpr (std::is_same_v<T, effect::ArchiveFolder>) return "ArchiveFolder(" + e.job.file_name + ")";
        else if constexpr (std::is_same_v<T, effect::AnswerClose>) return "AnswerClose";
        else if constexpr (std::is_same_v<T, effect::ShowWindow>) return "ShowWindow";
        else if constexpr (std::is_same_v<T, effect::OpenAbout>) return "OpenAbout";
        else if constexpr (std::is_same_v<T, effect::Quit>) return "Quit";
        else if constexpr (std::is_same_v<T, effect::ApplyLanguage>)
          return fmt::format("ApplyLanguage({})", static_cast<int>(e.language));
        else if constexpr (std::is_same_v<T, effect::StoreLanguage>)
          return e.language ? fmt::format("StoreLanguage({})", static_cast<int>(*e.language)) : "StoreLanguage(system)";
        else
          return fmt::format("Render(screen {}, countdown \"{}\")", static_cast<int>(e.view.screen),
                             e.view.pairing ? e.view.pairing->countdown : "");
      },
      fx);
}

namespace effect {
// Found by argument-dependent lookup when GoogleTest prints an effect list.
inline void PrintTo(const std::vector<Effect>& list, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < list.size(); ++i) *os << (i ? ", " : "") << describe(list[i]);
  *os << "]";
}
}  // namespace effect

}  // namespace holvane_core::app

namespace app_test {

using namespace holvane_core;
using namespace holvane_core::app;
using holvane_base::TimePoint;
using Effects = std::vector<Effect>;
using protocol::device::PairOutcome;

inline TimePoint at(int64_t secs, uint32_t nanos = 0) { return TimePoint{secs, nanos}; }

// Repeats one byte through the whole fingerprint, so fp(1) reads 0101 and so on in hex, and equal
// arguments give equal fingerprints.
inline Fingerprint fp(uint8_t byte) {
  Fingerprint f;
  f.fill(byte);
  return f;
}

// started() hands the core tok(1); a test that passes tok(2) later therefore supplies a token with
// different bytes.
inline TokenBytes tok(uint8_t byte) {
  TokenBytes t;
  t.fill(byte);
  return t;
}

// The id of 32 times the hexadecimal digit `digit`.
inline DeviceId id_of(char digit) { return *DeviceId::parse(std::string(32, digit)); }

// Give device() another byte than 0xab, or that device shares the core's own fingerprint.
inline const Fingerprint kOwn = fp(0xab);
// Tests write times as offsets from this. With the 60-minute offset of started_event the local
// time is 22:20 on the same day, so January is the previous month in UTC and in local time.
inline constexpr int64_t kStart = 1'740'000'000;  // 2025-02-19T21:20:00Z
inline const ports::NetworkState kHome{"Home", ports::Ipv4{192, 168, 1, 20}};
inline constexpr uint16_t kPort = 48230;

// Builds a device without a folder, paired one day (86,400 s) before kStart by default. The id
// digit and the fingerprint byte are independent: SyncOpened names a device by id while Seen names
// it by fingerprint, so two devices in one test need both to differ.
inline registry::Device device(char id, std::string name, uint8_t fingerprint_byte, TimePoint paired = at(kStart - 86'400)) {
  return registry::Device{
      .id = id_of(id),
      .name = std::move(name),
      .model = "Pixel 8",
      .android_version = "14",
      .kind = protocol::device::DeviceKind::Phone,
      .paired_at = paired,
      .fingerprint = fp(fingerprint_byte),
      .last_seen = std::nullopt,
      .folder = std::nullopt,
      .folder_size = std::nullopt,
      .archived_through = std::nullopt,
  };
}

// Inputs for configured(). Tests fill it with designated initialisers, which must follow the
// declaration order, so reordering fields can break callers.
struct Setup {
  std::vector<registry::Device> devices;
  i18n::Lang language = i18n::Lang::En;
  i18n::Lang system_language = i18n::Lang::En;
  std::optional<i18n::Lang> chosen;
  ports::NetworkState network = kHome;
};

// Applies the settings but sends no event, so the core is still in its state before Started. Tests
// use it to check what is ignored that early, or to change a setting first, as when
// set_can_open_folders(false) replaces the true given here.
inline AppCore configured(const Setup& setup) {
  AppCore core = AppCore::with_registry(registry::DeviceRegistry{setup.devices});
  core.set_can_open_folders(true);
  core.set_archive_mode(archive::ArchiveMode::Months);
  core.set_language(setup.language);
  core.set_system_language(setup.system_language);
  core.set_chosen_language(setup.chosen);
  return core;
}

inline event::Started started_event(const ports::NetworkState& network = kHome, TimePoint now = at(kStart)) {
  return event::Started{.network = network, .now = now, .own_fingerprint = kOwn, .utc_offset_minutes = 60,
                        .port = kPort, .token = tok(1)};
}

// A core that has handled Started at kStart with token bytes 1.
inline AppCore started(const Setup& setup = {}) {
  AppCore core = configured(setup);
  // The start-up effects are dropped, but they have used up serials: a device with a folder gets a
  // measurement, so one such device leaves 2 as the next serial and two leave 3.
  core.handle(started_event(setup.network));
  return core;
}

// Call it after the event is handled, since it reads the view at that moment. A match proves that
// the effect agrees with the core's state, not that the state is right, so tests also check cards
// and entries directly.
inline Effect render_of(const AppCore& core) { return effect::Render{core.view()}; }
// The SaveDevices and UpdateGate the core would emit for its current state; `revokes` while a
// removal is not saved yet.
inline Effect save_of(const AppCore& core, bool revokes = false) { return effect::SaveDevices{core.registry().to_snapshot(), revokes}; }
// Needs the same timing as render_of: taken before the event, it would hold the old folders and
// pause flags.
inline Effect gate_of(const AppCore& core) { return effect::UpdateGate{core.gate_entries()}; }

// The device with a download folder, already archived through January 2025 (the previous month
// at kStart), so that start-up neither renames its period nor archives it.
inline registry::Device with_folder(registry::Device d, std::string folder,
                                    std::optional<uint64_t> size = std::nullopt) {
  d.folder = std::move(folder);
  d.folder_size = size;
  // Tied to kStart: if that moves to another month, this period must move with it to stay the
  // previous one.
  d.archived_through = archive::ArchivePeriod::parse("2025-01");
  return d;
}

// The effects of one kind in a list, in order.
template <typename T>
std::vector<T> effects_of(const Effects& list) {
  // Holds copies, so the result stays valid when the list passed in is a temporary returned by
  // handle.
  std::vector<T> found;
  for (const Effect& fx : list) {
    // get_if gives null for the other alternatives, which skips them.
    if (const T* e = std::get_if<T>(&fx)) found.push_back(*e);
  }
  return found;
}

// Returns a copy because a reference would dangle whenever the view passed in is a temporary. A
// missing card throws, which GoogleTest reports as a failure of the running test.
inline DeviceCard card_of(const ViewModel& v, char id) {
  for (const DeviceCard& c : v.devices.cards) {
    if (c.id == id_of(id).str()) return c;
  }
  throw std::out_of_range("no card for that device");
}

// The pointer goes into `entries`, so with a temporary vector use it within the same expression.
// Null means that the list has no entry for that device.
inline const GateEntry* gate_entry(const std::vector<GateEntry>& entries, char id) {
  for (const GateEntry& e : entries) {
    if (e.id == id_of(id)) return &e;
  }
  return nullptr;
}

// Handles the event and checks that its effects are exactly one Render of the resulting view.
inline ::testing::AssertionResult renders_only(AppCore& core, Event e) {
  // An empty list fails the check too, and so does a Render accompanied by another effect.
  const Effects list = core.handle(std::move(e));
  if (list == Effects{render_of(core)}) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the effects are [";
  for (size_t i = 0; i < list.size(); ++i) failure << (i ? ", " : "") << describe(list[i]);
  return failure << "]";
}

inline Effect answer(PairOutcome outcome, uint64_t pending_id) {
  return effect::AnswerPair{std::move(outcome), pending_id};
}

// The model differs from the "Pixel 8" that device() stores, so a device made from a request can
// be told from a prebuilt one.
inline protocol::device::ValidPairRequest pair_request(std::string name, TokenBytes token) {
  return {.name = std::move(name), .model = "Pixel 8 Pro", .android_version = "14", .token = token,
          .kind = protocol::device::DeviceKind::Phone};
}

}  // namespace app_test
