// The effect interpreter of a dispatch: the first pass, while the state is held, shows what the
// window needs at once and sorts the rest by kind; the second pass, with the state released,
// carries the rest out in a fixed order.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/effects.hpp"
#include "core/i18n/lang.hpp"
#include "core/ports/tray.hpp"
#include "desktop/shell/state.hpp"

namespace holvane_desktop::shell {

namespace app = holvane_core::app;
namespace i18n = holvane_core::i18n;
namespace ports = holvane_core::ports;

// The effects of one dispatch sorted by kind for the second pass.
struct Batch {
  std::vector<std::string> urls;
  std::vector<app::effect::OpenFolder> open_folders;
  std::vector<std::pair<bool, std::string>> clipboard;  // true: set, false: clear
  std::vector<app::effect::AnswerPair> answers;
  std::optional<app::effect::SaveDevices> save;
  std::optional<bool> saved;  // whether the store took `save`, once it was carried out
  std::optional<std::vector<app::GateEntry>> gate_list;
  std::vector<app::effect::ExpireSession> expire;
  std::vector<app::effect::LoadTooLong> loads;
  std::vector<app::effect::ForgetTooLong> forget_too_long;
  std::vector<app::effect::ForgetDevice> forget;
  std::vector<app::effect::PickFolder> picks;
  std::string dialog_parent;  // the window the folder dialogs belong to
  std::vector<app::effect::MeasureFolder> measures;
  std::vector<app::effect::ProbeDisk> probes;
  std::vector<app::effect::ArchiveFolder> archives;
  std::optional<std::optional<i18n::Lang>> store_language;
  std::optional<i18n::Lang> announce_language;
  bool answer_close = false;
  bool show = false;
  bool about = false;
  bool quit = false;

  bool has_jobs() const {
    return !picks.empty() || !measures.empty() || !probes.empty() || !forget.empty() || !loads.empty() || !forget_too_long.empty() ||
           !open_folders.empty() || !archives.empty();
  }
};

// What the second pass uses, copied while the state was held.
struct Handles {
  std::shared_ptr<const ports::UrlOpener> url_opener;
  std::shared_ptr<const ports::ClipboardWriter> clipboard;
  std::shared_ptr<const ports::Store> store;
  std::shared_ptr<holvane_server::sync::Shared> sync;
  std::shared_ptr<GateMap> gate;
  std::filesystem::path data_dir;
  std::shared_ptr<ports::Tray> tray;  // only once installed
  std::optional<jobs::Background> jobs;
  std::shared_ptr<DispatchObserver> observer;
};

// Run while the dispatch holds the state: renders and applies the language at once, sorts the rest.
// With `paced`, views go to the window at the pace's rate (the newest last); any other effect
// first shows a view the pace kept back.
void first_pass(ShellState& s, std::vector<app::Effect> effects, Batch& b, bool paced);
// Run once the state is released: the gate, sessions, the stored devices and language, the tray's
// labels, browser and clipboard, the jobs, the pair answers, then the windows and quitting.
void second_pass(const std::shared_ptr<ShellCell>& cell, Batch& b, Handles& h);

// The tray menu's three entries in `language`.
std::vector<ports::TrayItem> tray_menu(i18n::Lang language);

// Carries out one SaveDevices. A list without a removed device that cannot be saved leaves the old
// list in place, which would pair that device again at the next start: the removal is recorded
// beside it. `recording_failing` says whether the last attempt to record one failed, so that only
// the first failure in a row is logged, whatever the saves did before; it is updated.
std::expected<void, ports::StoreError> store_devices(const ports::Store& store, const app::effect::SaveDevices& save,
                                                     bool& recording_failing);

}  // namespace holvane_desktop::shell
