/*
 * Carries out what the core asked for after an event, in two passes that share one Batch. The
 * first runs under the dispatch's hold: it passes views and texts to the window in the order of
 * the effects and moves the outside work into the batch. The second runs after the hold ends and
 * works through the batch in a fixed order: the gate, sessions and store come before the jobs, the
 * jobs before the pair answers, and quitting is last. It leaves the store's result in the batch,
 * which the dispatch then sends back to the core.
 */
#include "desktop/shell/effects.hpp"

#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "core/i18n/catalog.hpp"
#include "desktop/adapters/language_choice.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace i18n = holvane_core::i18n;
namespace server = holvane_server;
namespace language_choice = adapters::language_choice;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

}  // namespace

std::vector<ports::TrayItem> tray_menu(i18n::Lang language) {
  const i18n::Catalog& cat = i18n::catalog(language);
  return {{ports::TrayAction::OpenWindow, std::string(cat[i18n::entry::tray_open])},
          {ports::TrayAction::About, std::string(cat[i18n::entry::tray_about])},
          {ports::TrayAction::Quit, std::string(cat[i18n::entry::tray_quit])}};
}

// The returned value is the save's own result, even when the removal could be recorded beside the
// list. The caller therefore still counts the save as failed and reports that to the core.
std::expected<void, ports::StoreError> store_devices(const ports::Store& store, const app::effect::SaveDevices& save,
                                                     bool& recording_failing) {
  auto saved = store.save(save.snapshot);
  if (saved) recording_failing = false;
  // A failed save that removes no device also ends here and leaves `recording_failing` as it was,
  // since no recording was tried.
  if (saved || !save.revokes) return saved;
  // The stored list may still hold a removed device. It stays as it is, so the other devices keep
  // their place whatever happens next; the removal is recorded beside it.
  auto recorded = store.record_removals(save.snapshot);
  if (!recorded) {
    if (!recording_failing) {
      const std::string text = recorded.error().display();
      log::error(kTarget, "cannot record the removal of a device; it is paired again at the next start unless a save succeeds first",
                 {{"error", log::ErrorText{text}}});
    }
    recording_failing = true;
    return saved;
  }
  recording_failing = false;
  // A count of zero returns the save's error without this warning.
  if (*recorded > 0) {
    const std::string text = saved.error().display();
    log::warn(kTarget, "recorded the removal of a device beside the stored devices, which could not be replaced",
              {{"error", log::ErrorText{text}}});
  }
  return saved;
}

// Visits the effects in their given order. Lists in the batch keep that order within a kind, while
// the single slots and flags hold one value however often the effect occurs.
void first_pass(ShellState& s, std::vector<app::Effect> effects, Batch& b, bool paced) {
  for (app::Effect& fx : effects) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          namespace fx = app::effect;
          // A view held back by the pace goes out before the next effect of another kind is
          // handled. With a paced view followed by ApplyLanguage, the window gets the view first
          // and the new texts after it.
          if constexpr (!std::is_same_v<T, fx::Render>) s.pace.flush(*s.window);
          if constexpr (std::is_same_v<T, fx::Render>) {
            if (paced) {
              s.pace.offer(*s.window, std::move(e.view));
            } else {
              s.pace.show(*s.window, e.view);
            }
          } else if constexpr (std::is_same_v<T, fx::ApplyLanguage>) {
            s.language = e.language;
            s.window->set_texts(e.language);
            b.announce_language = e.language;
          } else if constexpr (std::is_same_v<T, fx::OpenUrl>) {
            b.urls.push_back(std::move(e.url));
          } else if constexpr (std::is_same_v<T, fx::OpenFolder>) {
            b.open_folders.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::CopyText>) {
            // Setting and clearing share one list, so a copy followed by a clear is carried out in
            // that order. Two separate lists would lose it.
            b.clipboard.emplace_back(true, std::move(e.text.text));
          } else if constexpr (std::is_same_v<T, fx::ClearClipboard>) {
            b.clipboard.emplace_back(false, std::move(e.text.text));
          } else if constexpr (std::is_same_v<T, fx::AnswerPair>) {
            b.answers.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::SaveDevices>) {
            // A later SaveDevices in the same dispatch replaces an earlier one, so the store is
            // asked at most once per dispatch.
            b.save = std::move(e);
          } else if constexpr (std::is_same_v<T, fx::UpdateGate>) {
            b.gate_list = std::move(e.entries);
          } else if constexpr (std::is_same_v<T, fx::ExpireSession>) {
            b.expire.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::LoadTooLong>) {
            b.loads.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::ForgetTooLong>) {
            b.forget_too_long.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::ForgetDevice>) {
            b.forget.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::PickFolder>) {
            b.picks.push_back(std::move(e));
            // Read from the window while the state is held; the second pass hands it to the folder
            // dialogs as plain text.
            b.dialog_parent = s.window->dialog_parent();
          } else if constexpr (std::is_same_v<T, fx::MeasureFolder>) {
            b.measures.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::ProbeDisk>) {
            b.probes.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::ArchiveFolder>) {
            b.archives.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::AnswerClose>) {
            b.answer_close = true;
          } else if constexpr (std::is_same_v<T, fx::ShowWindow>) {
            b.show = true;
          } else if constexpr (std::is_same_v<T, fx::OpenAbout>) {
            b.about = true;
          } else if constexpr (std::is_same_v<T, fx::Quit>) {
            b.quit = true;
          } else if constexpr (std::is_same_v<T, fx::StoreLanguage>) {
            // The outer optional says that a choice is to be stored; the inner one may be empty,
            // which stands for following the system.
            b.store_language = e.language;
          }
        },
        fx);
  }
}

// The hold is gone here, so a dispatch started from inside one of these calls runs at once instead
// of being put off. The handles were copied under the hold; what is still needed from
// `cell->state` is read at its step.
void second_pass(const std::shared_ptr<ShellCell>& cell, Batch& b, Handles& h) {
  // 1. The gate first, so nothing later in this dispatch runs against the old list.
  if (b.gate_list) h.gate->rebuild(std::move(*b.gate_list), h.sync.get());
  // 2. Sessions.
  if (!b.expire.empty()) {
    server::sync::SyncContext context(h.sync);
    for (const auto& e : b.expire) context.expire_session(e.device_id.str(), e.serial);
  }
  // 3. The paired devices. The core hears the outcome right after this dispatch; while saves
  // fail it tries again every tick, so only the first failure and the recovery are logged.
  if (b.save) {
    // A reference into the shell's state, because the flag must last from one dispatch to the
    // next. For a failure, a second failure and a success it goes from false to true, stays true,
    // then returns to false: one error line, silence, one info line.
    bool& failing = cell->state.save_failing;
    auto saved = store_devices(*h.store, *b.save, cell->state.recording_failing);
    if (!saved && !failing) {
      const std::string text = saved.error().display();
      log::error(kTarget, "cannot save the paired devices; trying again every second", {{"error", log::ErrorText{text}}});
    } else if (saved && failing) {
      log::info(kTarget, "saved the paired devices after failed attempts");
    }
    failing = !saved;
    // Set only when a save was asked for. run_dispatch tests it after this pass and sends
    // DevicesSaved with the value.
    b.saved = saved.has_value();
  }
  // 4. The language choice.
  if (b.store_language) {
    const std::optional<i18n::Lang> choice = *b.store_language;
    if (auto stored = language_choice::store(h.data_dir, choice); stored) {
      log::info(kTarget, "stored the chosen language", {{"language", choice ? i18n::tag(*choice) : std::string_view("system")}});
    } else {
      log::warn(kTarget, "cannot store the chosen language; it applies to this run only",
                {{"kind", holvane_base::kind_text(stored.error().kind())}});
    }
  }
  // 5. The language announcement and the tray's labels.
  if (b.announce_language) {
    log::info(kTarget, "the app language changed", {{"language", i18n::tag(*b.announce_language)}});
    // Null until the tray is installed; the language change is logged either way.
    if (h.tray) {
      const auto items = tray_menu(*b.announce_language);
      h.tray->relabel(items);
    }
  }
  // 6. Web addresses.
  for (const std::string& url : b.urls) {
    // A failure is only logged, and the remaining addresses are still tried.
    if (auto opened = h.url_opener->open(url); !opened) {
      log::warn(kTarget, "cannot open the browser", {{"url", url}, {"reason", log::ErrorText{opened.error()}}});
    }
  }
  // 7. The clipboard.
  for (const auto& [set, text] : b.clipboard) {
    if (set) {
      h.clipboard->set_text(text);
      log::debug(kTarget, "copied the pairing code to the clipboard");
    } else {
      h.clipboard->clear_if(text);
      log::debug(kTarget, "cleared the pairing code from the clipboard");
    }
  }
  // 8. Background jobs, kind by kind.
  if (h.jobs) {
    // run_dispatch fills `h.jobs` only when the batch holds a job and the workers exist; otherwise
    // this whole step is skipped.
    jobs::Background& jobs = *h.jobs;
    for (const auto& e : b.picks) jobs.pick(e.device_id, e.title, b.dialog_parent);
    for (const auto& e : b.measures) jobs.measure(e.device_id, e.folder, e.serial);
    for (const auto& e : b.probes) jobs.probe(e.device_id, e.folder, e.serial);
    for (const auto& e : b.forget) jobs.forget(e.device_id, e.folder);
    for (const auto& e : b.loads) jobs.load_too_long(e.device_id, e.serial, e.after);
    for (const auto& e : b.forget_too_long) jobs.forget_too_long(e.device_id, e.up_to);
    for (const auto& e : b.open_folders) jobs.open_folder(e.device_id, e.folder);
    for (auto& e : b.archives) jobs.archive(std::move(e.job));
    // Gives up the handle on the workers now, before the pair answers, the windows and quitting.
    h.jobs.reset();
  }
  // 9. Pair answers, last of the outside work: the phone hears it only once the gate and the
  // stored list have it.
  for (auto& answer : b.answers) {
    // Taking the entry out of the map means an attempt is answered from here at most once. The
    // node is empty when the attempt was withdrawn in the meantime, and the outcome is then
    // dropped.
    auto node = cell->state.pending_pairs.extract(answer.pending_id);
    if (!node.empty()) node.mapped().send(std::move(answer.outcome));
  }
  // 10. The window.
  if (b.show) {
    // The local copy keeps the window alive for the length of the call, whatever happens to the
    // state meanwhile.
    std::shared_ptr<Window> window = cell->state.window;
    if (auto shown = window->show(); !shown) log::warn(kTarget, "cannot show the window", {{"error", log::ErrorText{shown.error()}}});
  }
  // 11. The About window.
  if (b.about) {
    std::shared_ptr<Window> window = cell->state.window;
    // Already the new language if this dispatch changed it, since the first pass stored it.
    const i18n::Lang language = cell->state.language;
    if (auto shown = window->show_about(language); !shown) {
      log::warn(kTarget, "cannot show the About window", {{"error", log::ErrorText{shown.error()}}});
    } else {
      // Set only after the window was really shown; a failed attempt leaves the flag as it was.
      cell->state.about_made = true;
    }
  }
  // 12. Quitting.
  if (b.quit) {
    log::info(kTarget, "quitting");
    std::shared_ptr<const ports::AppExit> exit = cell->state.exit;
    exit->exit();
  }
}

}  // namespace holvane_desktop::shell
