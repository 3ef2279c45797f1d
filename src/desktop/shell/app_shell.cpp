/*
 * Builds the running shell from a setup, carries out what the core decides, and takes the shell
 * down again. Events from the window, the timers and other threads end in run_dispatch: the core
 * answers with effects, a first pass updates the window and sorts the rest while the state is
 * held, and a second pass does the outside work once the hold is gone. create builds the parts,
 * start sends the first events and arms the timers, shutdown ends the parts in a fixed order.
 * Callbacks reach the one ShellCell through weak pointers or a shell id, so a late one finds
 * nothing.
 */
#include "desktop/shell/app_shell.hpp"

#include <sys/stat.h>

#include <cassert>
#include <type_traits>
#include <utility>

#include <QtCore/QTimer>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "core/i18n/languages.hpp"
#include "core/protocol.hpp"
#include "desktop/adapters/language_choice.hpp"
#include "desktop/lifecycle/signals.hpp"
#include "desktop/shell/announcement.hpp"
#include "desktop/shell/bridge.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/identity.hpp"
#include "server/index.hpp"
#include "server/listener.hpp"
#include "server/pair_limit.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "server/store.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace i18n = holvane_core::i18n;
namespace server = holvane_server;
namespace language_choice = adapters::language_choice;
using holvane_core::registry::DeviceId;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr server::runtime::Runtime::Sizes kRuntimeSizes{.workers = 2, .short_io = 2, .long_work = 2};

// A Linux path is any run of bytes and need not be UTF-8. The result is for error texts only; it
// may differ from the real path and must not be used to open a file.
std::string lossy(const std::filesystem::path& p) { return holvane_base::utf8::from_lossy(p.native()); }

std::string address_text(const std::optional<ports::Ipv4>& ip) {
  if (!ip) return "none";
  return fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
}

// The exclusive hold of a dispatch; released however the scope ends.
class Hold {
 public:
  // A plain flag, not a counter: a second Hold on the same cell would clear it when the inner one
  // ends, while the outer one still needs it. run_dispatch tests the flag before it makes a Hold.
  explicit Hold(ShellCell& cell) : cell_(cell) { cell_.held = true; }
  ~Hold() { cell_.held = false; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ShellCell& cell_;
};

// Used both to install the tray and to relabel it, so the two lists have the same actions in the
// same order. The labels are copied out of the catalog.
std::vector<ports::TrayItem> tray_menu(i18n::Lang language) {
  const i18n::Catalog& cat = i18n::catalog(language);
  return {{ports::TrayAction::OpenWindow, std::string(cat[i18n::entry::tray_open])},
          {ports::TrayAction::About, std::string(cat[i18n::entry::tray_about])},
          {ports::TrayAction::Quit, std::string(cat[i18n::entry::tray_quit])}};
}

// Carries out one SaveDevices. A list without a removed device must not leave the old file in
// place, which would pair that device again at the next start: when it cannot be written, the
// file is deleted (an empty list admits nobody) and written again at once, which on a full disk
// usually fits into the blocks the old file gave back. `quiet`: failures are being retried.
std::expected<void, ports::StoreError> store_devices(const ports::Store& store, const app::effect::SaveDevices& save, bool quiet) {
  auto saved = store.save(save.snapshot);
  // A failed save that removes nobody may leave the old file where it is: it is out of date but
  // pairs no removed device. Only a revoking save goes on to delete the file.
  if (saved || !save.revokes) return saved;
  auto discarded = store.discard();
  if (!discarded) {
    if (!quiet) {
      const std::string text = discarded.error().display();
      log::error(kTarget, "cannot delete the stored devices; a removed device is paired again at the next start unless a save succeeds first",
                 {{"error", log::ErrorText{text}}});
    }
    // The old file is still there, so the error of the first save goes back and the caller counts
    // the save as failed.
    return saved;
  }
  if (*discarded) {
    const std::string text = saved.error().display();
    log::warn(kTarget, "deleted the stored devices, which still held a removed device and could not be replaced",
              {{"error", log::ErrorText{text}}});
  }
  // Only this second attempt decides the result. If it fails too, no device list is left on disk,
  // and load_devices starts the next run with an empty registry.
  return store.save(save.snapshot);
}

// The effects of one dispatch sorted by kind for the second pass.
struct Batch {
  std::vector<std::string> urls;
  std::vector<app::effect::OpenFolder> open_folders;
  std::vector<std::pair<bool, std::string>> clipboard;  // true: set, false: clear
  std::vector<app::effect::AnswerPair> answers;
  std::optional<app::effect::SaveDevices> save;
  std::optional<bool> saved;  // whether the store took `save`, once it was carried out
  // Each list replaces the whole gate, so when one dispatch brings several, keeping the last one
  // is enough.
  std::optional<std::vector<app::GateEntry>> gate_list;
  std::vector<app::effect::ExpireSession> expire;
  std::vector<app::effect::LoadTooLong> loads;
  std::vector<app::effect::ForgetTooLong> forget_too_long;
  std::vector<app::effect::ForgetDevice> forget;
  std::vector<app::effect::PickFolder> picks;
  std::vector<app::effect::MeasureFolder> measures;
  std::vector<app::effect::ProbeDisk> probes;
  std::vector<app::effect::ArchiveFolder> archives;
  // Two layers with different meanings: an empty outer value means that nothing is to be stored,
  // an empty inner one that the choice goes back to the system's language.
  std::optional<std::optional<i18n::Lang>> store_language;
  std::optional<i18n::Lang> announce_language;
  bool answer_close = false;
  bool show = false;
  bool about = false;
  bool quit = false;

  // Tells run_dispatch whether to fetch a handle to the background workers. A new kind of job must
  // be added here as well, or a dispatch that brings only that kind would find no handle and drop
  // the job.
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
  std::shared_ptr<server::sync::Shared> sync;
  std::shared_ptr<GateMap> gate;
  std::filesystem::path data_dir;
  std::shared_ptr<ports::Tray> tray;  // only once installed
  // Empty when the batch has no jobs or the shell has no workers; step 8 of the second pass is
  // then skipped.
  std::optional<jobs::Background> jobs;
  std::shared_ptr<DispatchObserver> observer;
};

// Runs under the Hold, so nothing called from here may dispatch. Only the window's contents and
// the stored language change at once; the rest is moved into the batch, which leaves the effects
// emptied. The vector is taken by value for that reason.
void first_pass(ShellState& s, std::vector<app::Effect> effects, Batch& b) {
  for (app::Effect& fx : effects) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          namespace fx = app::effect;
          if constexpr (std::is_same_v<T, fx::Render>) {
            s.window->render(e.view);
          } else if constexpr (std::is_same_v<T, fx::ApplyLanguage>) {
            // Stored already in this pass, so that an About window opened by the same dispatch,
            // which reads the language in step 11, comes up in the new one.
            s.language = e.language;
            s.window->set_texts(e.language);
            b.announce_language = e.language;
          } else if constexpr (std::is_same_v<T, fx::OpenUrl>) {
            b.urls.push_back(std::move(e.url));
          } else if constexpr (std::is_same_v<T, fx::OpenFolder>) {
            b.open_folders.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::CopyText>) {
            b.clipboard.emplace_back(true, std::move(e.text.text));
          } else if constexpr (std::is_same_v<T, fx::ClearClipboard>) {
            b.clipboard.emplace_back(false, std::move(e.text.text));
          } else if constexpr (std::is_same_v<T, fx::AnswerPair>) {
            b.answers.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, fx::SaveDevices>) {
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
            // Assigning an empty choice still fills the outer optional, so going back to the
            // system's language is stored like any other choice.
            b.store_language = e.language;
          }
        },
        fx);
  }
}

// Runs with the state free again, so an outside call that leads straight to another dispatch is
// allowed here. That is why it works on the batch and the copied handles, and reads from the cell
// only what has to be current, such as the pending pairs and the window.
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
    // A reference into the state, because the flag has to last from one dispatch to the next.
    // Traced: false and a failed save logs the error and sets it; true and another failure stays
    // silent; true and a good save logs the recovery and clears it.
    bool& failing = cell->state.save_failing;
    auto saved = store_devices(*h.store, *b.save, failing);
    if (!saved && !failing) {
      const std::string text = saved.error().display();
      log::error(kTarget, "cannot save the paired devices; trying again every second", {{"error", log::ErrorText{text}}});
    } else if (saved && failing) {
      log::info(kTarget, "saved the paired devices after failed attempts");
    }
    failing = !saved;
    // Set only when a save was asked for. run_dispatch turns it into a DevicesSaved event, for
    // failures as well as for successes.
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
    // Before the installation there is nothing to relabel: start builds the first menu from the
    // language in force at that moment.
    if (h.tray) {
      const auto items = tray_menu(*b.announce_language);
      h.tray->relabel(items);
    }
  }
  // 6. Web addresses.
  for (const std::string& url : b.urls) {
    if (auto opened = h.url_opener->open(url); !opened) {
      log::warn(kTarget, "cannot open the browser", {{"url", url}, {"reason", log::ErrorText{opened.error()}}});
    }
  }
  // 7. The clipboard.
  for (const auto& [set, text] : b.clipboard) {
    // Setting and clearing share one list, so a copy and a clear from the same dispatch reach the
    // clipboard in the order the core gave them.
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
    // Within one kind the core's order is kept, but not between kinds: a measurement is handed
    // over before a probe even if the core asked for the probe first.
    jobs::Background& jobs = *h.jobs;
    for (const auto& e : b.picks) jobs.pick(e.device_id, e.title);
    for (const auto& e : b.measures) jobs.measure(e.device_id, e.folder, e.serial);
    for (const auto& e : b.probes) jobs.probe(e.device_id, e.folder, e.serial);
    for (const auto& e : b.forget) jobs.forget(e.device_id, e.folder);
    for (const auto& e : b.loads) jobs.load_too_long(e.device_id, e.serial, e.after);
    for (const auto& e : b.forget_too_long) jobs.forget_too_long(e.device_id, e.up_to);
    for (const auto& e : b.open_folders) jobs.open_folder(e.device_id, e.folder);
    for (auto& e : b.archives) jobs.archive(std::move(e.job));
    // The handle is needed for handing over only and is given up here, before the answers, the
    // windows and the exit.
    h.jobs.reset();
  }
  // 9. Pair answers, last of the outside work: the phone hears it only once the gate and the
  // stored list have it.
  for (auto& answer : b.answers) {
    // The entry leaves the map before its answer is sent, so one request cannot be answered twice.
    // An id that is no longer there, for instance after remove_pending_pair, gives an empty node
    // and is skipped.
    auto node = cell->state.pending_pairs.extract(answer.pending_id);
    if (!node.empty()) node.mapped().send(std::move(answer.outcome));
  }
  // 10. The window.
  if (b.show) {
    // The copied pointer keeps the window alive through the call, even if something the call sets
    // off changes the state.
    std::shared_ptr<Window> window = cell->state.window;
    if (auto shown = window->show(); !shown) log::warn(kTarget, "cannot show the window", {{"error", log::ErrorText{shown.error()}}});
  }
  // 11. The About window.
  if (b.about) {
    std::shared_ptr<Window> window = cell->state.window;
    const i18n::Lang language = cell->state.language;
    if (auto shown = window->show_about(language); !shown) {
      log::warn(kTarget, "cannot show the About window", {{"error", log::ErrorText{shown.error()}}});
    } else {
      // Stays set for the rest of the run and tells shutdown that there is an About window to
      // hide.
      cell->state.about_made = true;
    }
  }
  // 12. Quitting.
  if (b.quit) {
    log::info(kTarget, "quitting");
    // The exit comes last, so a save, a pair answer or a clipboard change from the same dispatch
    // is done before the program is told to end.
    std::shared_ptr<const ports::AppExit> exit = cell->state.exit;
    exit->exit();
  }
}

}  // namespace

// --- errors and tokens -------------------------------------------------------------------------

std::string ShellError::display() const {
  // One overload for each kind of error: std::visit does not compile when one is missing, so a new
  // kind cannot go without a text. Identity and Server already carry their finished text.
  struct Visitor {
    std::string operator()(const Window& e) const { return "cannot open the window: " + e.error; }
    std::string operator()(const Identity& e) const { return e.text; }
    std::string operator()(const Devices& e) const { return "cannot load the paired devices: " + e.error.display(); }
    std::string operator()(const Index& e) const { return fmt::format("cannot open the file index {}: {}", lossy(e.path), e.error); }
    std::string operator()(const Listen& e) const { return "cannot listen for phones: " + e.error.display(); }
    std::string operator()(const Runtime& e) const { return "cannot start the background runtime: " + e.error.display(); }
    std::string operator()(const Server& e) const { return e.text; }
    std::string operator()(const DataDir& e) const { return "cannot prepare the data folder: " + e.error.display(); }
    std::string operator()(const Lock& e) const {
      return fmt::format("cannot lock the data folder {}: {}", lossy(e.path), e.error.display());
    }
  };
  return std::visit(Visitor{}, error);
}

holvane_core::protocol::TokenBytes new_token() {
  holvane_core::protocol::TokenBytes token{};
  holvane_base::random_bytes(token);
  return token;
}

// --- UI actions ---------------------------------------------------------------------------------

void UiActions::dispatch(app::Event event) const {
  // The locked pointer keeps the state alive until the dispatch returns, even if the click leads
  // to the end of the shell. With the shell already gone the event is dropped.
  if (std::shared_ptr<ShellCell> cell = cell_.lock()) AppShell::dispatch_inner(cell, std::move(event));
}

namespace {

// A time and a token for a click, drawn anew each time.
template <class E>
std::optional<app::Event> timed(const std::weak_ptr<ShellCell>& weak) {
  // Time and token travel inside the event as plain values. An empty result means that the shell
  // is gone, and the caller then sends nothing.
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return std::nullopt;
  return E{AppShell::now(*cell), new_token()};
}

// An id that does not parse gives no value, and the click it came with is ignored without a
// message.
std::optional<DeviceId> id_of(const std::string& text) { return DeviceId::parse(text); }

}  // namespace

void UiActions::add_device() const {
  if (auto e = timed<app::event::AddDevice>(cell_)) dispatch(std::move(*e));
}
void UiActions::allow_pair() const { dispatch(app::event::AllowPair{}); }
void UiActions::ask_remove(const std::string& device_id) const {
  if (auto id = id_of(device_id)) dispatch(app::event::AskRemove{std::move(*id)});
}
void UiActions::back_to_devices() const {
  if (auto e = timed<app::event::BackToDevices>(cell_)) dispatch(std::move(*e));
}
void UiActions::cancel_quit() const { dispatch(app::event::CancelQuit{}); }
void UiActions::cancel_remove() const { dispatch(app::event::CancelRemove{}); }
void UiActions::check_disk_again() const { dispatch(app::event::CheckDiskAgain{}); }
void UiActions::choose_folder(const std::string& device_id) const {
  if (auto id = id_of(device_id)) dispatch(app::event::ChooseFolder{std::move(*id)});
}
// An empty tag stands for the system's language and sends an empty choice. A tag that names no
// known language sends nothing, so the present language stays.
void UiActions::choose_language(const std::string& tag) const {
  if (tag.empty()) {
    dispatch(app::event::ChooseLanguage{std::nullopt});
    return;
  }
  if (const std::optional<i18n::Lang> lang = i18n::lang_from_tag(tag)) dispatch(app::event::ChooseLanguage{*lang});
}
void UiActions::clear_language_query() const { dispatch(app::event::ClearLanguageQuery{}); }
void UiActions::close_language_menu() const { dispatch(app::event::CloseLanguageMenu{}); }
void UiActions::confirm_quit() const { dispatch(app::event::ConfirmQuit{}); }
void UiActions::confirm_remove() const { dispatch(app::event::ConfirmRemove{}); }
void UiActions::copy_code() const {
  if (auto e = timed<app::event::CopyCode>(cell_)) dispatch(std::move(*e));
}
void UiActions::deny_pair() const { dispatch(app::event::DenyPair{}); }
void UiActions::dismiss_folder_error() const { dispatch(app::event::DismissFolderError{}); }
void UiActions::dismiss_too_long(const std::string& device_id) const {
  if (auto id = id_of(device_id)) dispatch(app::event::DismissTooLong{std::move(*id)});
}
void UiActions::language_query_changed(const std::string& text) const { dispatch(app::event::LanguageQueryChanged{text}); }
void UiActions::open_about() const { dispatch(app::event::OpenAbout{}); }
void UiActions::open_folder(const std::string& device_id) const {
  if (auto id = id_of(device_id)) dispatch(app::event::OpenFolder{std::move(*id)});
}
void UiActions::open_play_store() const { dispatch(app::event::OpenPlayStore{}); }
void UiActions::renew_now() const {
  if (auto e = timed<app::event::RenewNow>(cell_)) dispatch(std::move(*e));
}
void UiActions::toggle_language_menu() const { dispatch(app::event::ToggleLanguageMenu{}); }
void UiActions::toggle_too_long(const std::string& device_id) const {
  if (auto id = id_of(device_id)) dispatch(app::event::ToggleTooLong{std::move(*id)});
}
// True hides the window and comes from the core's AnswerClose effect. A shell that is gone also
// gives true. If the dispatch had to be put off because another one held the state, the answer is
// false and the window stays.
bool UiActions::close_requested() const {
  std::shared_ptr<ShellCell> cell = cell_.lock();
  if (!cell) return true;
  const bool hide = AppShell::dispatch_inner(cell, app::event::CloseRequested{});
  if (hide) log::debug(kTarget, "hid the window to the tray");
  return hide;
}

// --- dispatch -----------------------------------------------------------------------------------

bool AppShell::dispatch_inner(const std::shared_ptr<ShellCell>& cell, app::Event event) {
  return run_dispatch(cell, std::move(event), {});
}

// Carries out ready-made effects without asking the core. As there is no event, the observer is
// not called either.
bool AppShell::execute(const std::shared_ptr<ShellCell>& cell, std::vector<app::Effect> effects) {
  return run_dispatch(cell, std::nullopt, std::move(effects));
}

// The one path for events and for ready-made effects: core and first pass under the Hold, second
// pass without it, then the outcome of a save as a dispatch of its own. Callers give either an
// event or effects; with an event, the given effects are replaced by the core's answer. Returns
// whether the core asked to hide the window.
bool AppShell::run_dispatch(const std::shared_ptr<ShellCell>& cell, std::optional<app::Event> event, std::vector<app::Effect> given) {
  if (cell->held) {
    // Nothing that runs while a dispatch holds the state may dispatch: a programming error.
    assert(!"a dispatch started while another dispatch held the shell");
    // Logged once for each cell, since the same mistake could come back with every tick and fill
    // the log. A build with assertions stops at the line above.
    if (!cell->nested_reported) {
      cell->nested_reported = true;
      log::error(kTarget, "a dispatch started while another held the shell; it runs on the next turn of the event loop");
    }
    // The closure holds the cell weakly, so work still waiting in the event loop does not keep a
    // finished shell alive. It owns the event and the effects and moves them out when it runs,
    // hence mutable.
    bridge::post_closure([weak = std::weak_ptr<ShellCell>(cell), event = std::move(event), given = std::move(given)]() mutable {
      bridge::guarded("a nested dispatch", [&] {
        if (std::shared_ptr<ShellCell> again = weak.lock()) run_dispatch(again, std::move(event), std::move(given));
      });
    });
    // The core has not seen the event yet, so there is no answer to give; close_requested takes
    // this as "do not hide".
    return false;
  }

  Batch batch;
  Handles handles;
  {
    Hold hold(*cell);
    ShellState& s = cell->state;
    // Looked at here because the event is moved into the core further down. The core still gets it
    // each time; only the log line depends on a change.
    const auto* tray = event ? std::get_if<app::event::TrayHostChanged>(&*event) : nullptr;
    if (tray != nullptr) {
      const uint8_t now = tray->present ? 1 : 0;
      if (s.tray_available != now) {
        s.tray_available = now;
        log::info(kTarget, tray->present ? "the system tray shows the icon" : "no system tray is available; closing the window will ask before quitting");
      }
    }
    std::vector<app::Effect> effects = std::move(given);
    if (event) {
      // The observer sees the event before the core takes it and the effects before the first pass
      // empties them. Moving either call down would show it moved-from values.
      if (s.observer) s.observer->before(*event);
      effects = s.core->handle(std::move(*event));
      if (s.observer) s.observer->handled(effects);
    }
    first_pass(s, std::move(effects), batch);

    // From here to the end of the block, the second pass gets its own owners of what it uses. The
    // adapters therefore live until the pass is over, whatever an outside call does to the state
    // meanwhile.
    if (batch.has_jobs() && s.workers) handles.jobs.emplace(s.workers->background());
    handles.url_opener = s.url_opener;
    handles.clipboard = s.clipboard;
    handles.store = s.store;
    handles.sync = s.sync;
    handles.gate = s.gate;
    handles.data_dir = s.data_dir;
    if (s.tray_installed) handles.tray = s.tray;
    handles.observer = s.observer;
  }
  second_pass(cell, batch, handles);
  // The event's contents were moved into the core, but the optional itself still counts as filled,
  // so this test still tells an event from ready-made effects. The call comes before the
  // DevicesSaved dispatch, which has observer calls of its own.
  if (handles.observer && event) handles.observer->after();
  // The store's answer goes to the core at once: a pairing is answered only now. DevicesSaved
  // never asks for a save, so this goes one dispatch deep.
  if (batch.saved) run_dispatch(cell, app::event::DevicesSaved{*batch.saved}, {});
  return batch.answer_close;
}

holvane_base::TimePoint AppShell::now(ShellCell& cell) {
  std::shared_ptr<const ports::Clock> clock = cell.state.clock;
  return clock->now();
}

int32_t AppShell::utc_offset(ShellCell& cell, holvane_base::TimePoint at) {
  std::shared_ptr<const ports::Clock> clock = cell.state.clock;
  return clock->utc_offset(at);
}

void AppShell::add_pending_pair(ShellCell& cell, uint64_t id, bridge::PairAnswer answer) {
  auto& pending = cell.state.pending_pairs;
  // emplace does not replace an entry that exists: without the erase, a repeated id would keep its
  // old answer and the new one would be lost.
  pending.erase(id);
  pending.emplace(id, std::move(answer));
}

void AppShell::remove_pending_pair(ShellCell& cell, uint64_t id) {
  // Extracted first: the dropped answer posts, which must not run inside the map's erase.
  auto node = cell.state.pending_pairs.extract(id);
}

// --- construction -------------------------------------------------------------------------------

namespace {

// The core is given all three values: the language in use, the one to fall back to when no choice
// is stored, and the stored choice itself. English stands in where nothing matches.
struct LanguageStart {
  i18n::Lang active = i18n::Lang::En;
  i18n::Lang system = i18n::Lang::En;
  std::optional<i18n::Lang> chosen;
};

// A stored choice beats the override, which beats the system's list, which beats English. Say A is
// stored, the override names B and the system C: the active language is A, and the system language
// is B, which takes over if the user drops the choice.
LanguageStart choose_language(const ShellSetup& setup) {
  LanguageStart out;
  out.chosen = language_choice::load(setup.data_dir);
  std::optional<i18n::Lang> override_lang;
  bool override_unmatched = false;
  if (setup.language_override && !setup.language_override->empty()) {
    // An override that matches nothing is treated as if it were not set, apart from the warning
    // below, so the system's list still counts.
    override_lang = i18n::match_tag(*setup.language_override);
    override_unmatched = !override_lang;
  }
  std::optional<i18n::Lang> from_system;
  // The list runs from most to least preferred, so the first entry with a supported language wins,
  // and the loop stops there.
  for (const std::string& candidate : setup.system_languages) {
    if ((from_system = i18n::match_tag(candidate))) break;
  }
  std::string_view source = "default";
  if (override_lang) {
    out.system = *override_lang;
    source = "override";
  } else if (from_system) {
    out.system = *from_system;
    source = "system";
  }
  out.active = out.chosen.value_or(out.system);
  if (out.chosen) source = "chosen";
  if (override_unmatched) {
    log::warn(kTarget, "HOLVANE_LANG names no supported language; the system's language is used",
              {{"value", language_choice::debug_value(*setup.language_override)}});
  }
  log::info(kTarget, "the app language", {{"language", i18n::tag(out.active)}, {"source", source}});
  std::string list = "[";
  for (size_t i = 0; i < setup.system_languages.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + language_choice::debug_value(setup.system_languages[i]) + "\"";
  }
  list += "]";
  log::debug(kTarget, "the system's preferred languages", {{"languages", log::DisplayText{list}}});
  return out;
}

// Three outcomes: a store that cannot be read and a snapshot that the registry rejects are errors,
// and only a store with nothing in it gives an empty registry. Taking a damaged list for an empty
// one would let the next save write over it. The path serves the error text only.
std::expected<holvane_core::registry::DeviceRegistry, ports::StoreError> load_devices(const ports::Store& store, const std::filesystem::path& path) {
  auto loaded = store.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return holvane_core::registry::DeviceRegistry{};
  auto registry = holvane_core::registry::DeviceRegistry::from_snapshot(std::move(**loaded));
  if (!registry) return std::unexpected(ports::StoreError{ports::StoreError::Damaged{path, registry.error().display()}});
  return std::move(*registry);
}

}  // namespace

// Any step may fail and return its error; the locals made so far are then destroyed in reverse
// order, so the server goes before the runtime it runs on, and the index is closed after both. No
// event is dispatched here: that begins with start.
std::expected<AppShell, ShellError> AppShell::create(ShellSetup setup) {
  const std::filesystem::path data_dir = setup.data_dir;

  // 1. Day logs.
  std::optional<adapters::log_files::LogFilesGuard> log_files = std::move(setup.log_files);
  // Attached before the other steps, so that their messages reach the day logs too. A guard
  // already made by the caller is taken over instead of a second one being attached.
  if (!log_files && setup.day_logs) log_files.emplace(adapters::log_files::attach(data_dir, setup.clock));

  // 2. The UI language.
  const LanguageStart language = choose_language(setup);

  // 3. The TLS identity.
  auto identity = server::identity::TlsIdentity::load_or_create(data_dir);
  if (!identity) return std::unexpected(ShellError{ShellError::Identity{identity.error().display()}});
  const holvane_core::protocol::Fingerprint fingerprint = identity->fingerprint();

  // 4. The paired devices.
  const server::store::JsonFileStore file_store(data_dir / "devices.json");
  std::shared_ptr<const ports::Store> store = setup.store;
  if (!store) store = std::make_shared<const server::store::JsonFileStore>(file_store);
  auto registry = load_devices(*store, file_store.path());
  if (!registry) return std::unexpected(ShellError{ShellError::Devices{std::move(registry.error())}});

  // 5. The file index.
  auto opened = server::index::Index::open(data_dir);
  if (!opened) return std::unexpected(ShellError{ShellError::Index{data_dir / "index.sqlite", opened.error().display()}});
  std::shared_ptr<server::index::Index> index = std::move(*opened);
  // Closes the index on every return from here on that happens before the state is complete. The
  // success path empties the pointer near the end; without that, the finished shell would begin
  // with a closed index.
  struct CloseIndex {
    std::shared_ptr<server::index::Index> index;
    ~CloseIndex() {
      if (index) index->close();
    }
  } close_index{index};

  // 6. The listener.
  auto bound = server::listener::bind(setup.listen_address.address(), setup.listen_address.port());
  if (!bound) return std::unexpected(ShellError{ShellError::Listen{std::move(bound.error())}});
  // Read from the bound socket and not from the setup: when port 0 is asked for, the system picks
  // the port, and the announcement must carry the real one. Copied now because the server takes
  // the socket over later.
  const boost::asio::ip::tcp::endpoint server_address = bound->local_addr;

  // 7. The runtime.
  auto started_runtime = server::runtime::Runtime::start(kRuntimeSizes);
  if (!started_runtime) return std::unexpected(ShellError{ShellError::Runtime{std::move(started_runtime.error())}});
  std::unique_ptr<server::runtime::Runtime> runtime = std::move(*started_runtime);

  // 8. The shell id.
  const uint64_t shell_id = bridge::next_shell_id();

  // 9. The gate, and the index clean-up of removed devices.
  std::vector<DeviceId> keep;
  // Copied out while the registry is still here; step 19 moves it into the core. The gate in the
  // same step is built from it for the same reason.
  for (const auto& d : registry->devices) keep.push_back(d.id);
  // Handed to the pool, so a slow clean-up does not hold up the start. The closure shares
  // ownership of the index, and a failure costs only a warning.
  runtime->short_io().post([index, keep = std::move(keep)] {
    if (auto cleaned = index->retain_devices(keep); !cleaned) {
      const std::string text = cleaned.error().display();
      log::warn(kTarget, "cannot clean the file index of removed devices", {{"error", log::ErrorText{text}}});
    }
  });
  auto gate = std::make_shared<GateMap>(gate_map(registry->gate_entries(setup.clock->now())));

  // 10. and 11. The desktop name and the server bridge.
  std::shared_ptr<server::gate::PairingGate> bridge_gate =
      std::make_shared<bridge::UiBridge>(holvane_core::protocol::device::desktop_name(setup.host_name), gate, shell_id, runtime->io().get_executor(), setup.waits);
  // Done before the router and the server get the gate, so both go through the wrapper.
  if (setup.wrap_gate) bridge_gate = setup.wrap_gate(std::move(bridge_gate));

  // 12. The sync state.
  auto sync = server::sync::Shared::make({.data_folder = data_dir,
                                          .program_folder = setup.program_dir,
                                          .index = index,
                                          .disk = setup.disk_probe,
                                          .short_io = runtime->short_io_pool(),
                                          .long_work = runtime->long_work_pool()});

  // 13. The HTTPS server.
  struct stat st {};
  // Device and inode number together identify the folder itself, whatever path or link leads to
  // it; the router is given this pair and not a path.
  if (::stat(data_dir.c_str(), &st) != 0) {
    return std::unexpected(ShellError{ShellError::Server{"cannot inspect the data folder: " + holvane_base::IoError::last_os_error().display()}});
  }
  auto tls = identity->server_config();
  if (!tls) return std::unexpected(ShellError{ShellError::Server{"cannot set up TLS: " + tls.error().display()}});
  auto router = server::api::router(server::api::SyncState{.gate = bridge_gate,
                                                           .data_folder = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                                                           .pair_limiter = std::make_shared<server::pair_limit::PairLimiter>(),
                                                           .sync = sync});
  auto served = server::serve::start(runtime->io(), std::move(*bound), server::serve::Parts{*tls, router, bridge_gate, server::admission::Admission::create()});
  if (!served) return std::unexpected(ShellError{ShellError::Server{"cannot use the listening socket: " + served.error().display()}});
  auto server_handle = std::make_unique<server::serve::ServerHandle>(std::move(*served));

  // 14. The second-launch listener.
  if (setup.instance_lock) {
    const bridge::RemoteShell remote(shell_id);
    // Only posts an event with the shell's id. It does not touch the window, which belongs to the
    // main thread.
    setup.instance_lock->serve(*runtime, [remote] { remote.post("a second launch", app::event::ShowWindow{}); });
  }

  // 15. The announcement; the start sends it.
  holvane_core::discovery::ServiceAnnouncement announcement = new_announcement(server_address.port(), fingerprint);

  // 16. The background jobs: their pool, the measurement worker and the archive worker.
  const jobs::PendingJobs pending_jobs;
  // Comes after the runtime and the sync state because it is given both. Results come back as
  // posts under the shell id, not through a pointer to the state.
  auto workers = jobs::Workers::start(jobs::Workers::Parts{
      .runtime = runtime->io().get_executor(),
      .data_folder = data_dir,
      .program_folder = setup.program_dir,
      .sync = std::make_shared<server::sync::SyncContext>(sync),
      .disk = setup.disk_probe,
      .opener = setup.folder_opener,
      .picker = setup.folder_picker,
      .pending = pending_jobs,
      .post = job_post(shell_id),
      .open_folder_wait = setup.job_timeouts.open_folder,
      .probe_timeout = setup.job_timeouts.probe_disk,
  });
  if (!workers) return std::unexpected(ShellError{ShellError::Runtime{std::move(workers.error())}});

  // 17. The window.
  auto window = setup.make_window ? setup.make_window() : std::unexpected(std::string("no window"));
  if (!window) return std::unexpected(ShellError{ShellError::Window{window.error()}});
  (*window)->set_texts(language.active);

  // 18.
  log::info(kTarget, "listening for phones",
            {{"data_dir", data_dir}, {"fingerprint", holvane_core::protocol::fingerprint_hex(fingerprint)},
             {"address", fmt::format("{}:{}", server_address.address().to_string(), server_address.port())}});

  // 19. The core.
  app::AppCore core = app::AppCore::with_registry(std::move(*registry));
  core.set_language(language.active);
  core.set_system_language(language.system);
  core.set_chosen_language(language.chosen);
  core.set_archive_mode(setup.archive_mode);
  core.set_can_open_folders(setup.folder_opener != nullptr);

  // 20. The state.
  auto cell = std::make_shared<ShellCell>();
  ShellState& s = cell->state;
  s.core.emplace(std::move(core));
  s.clock = setup.clock;
  s.network_info = setup.network_info;
  s.discovery = setup.discovery;
  s.announcement.emplace(std::move(announcement));
  s.url_opener = setup.url_opener;
  s.clipboard = setup.clipboard;
  s.store = store;
  s.data_dir = data_dir;
  s.workers = std::move(*workers);
  s.index = index;
  s.sync = sync;
  s.gate = gate;
  s.window = std::move(*window);
  s.server = std::move(server_handle);
  s.runtime = std::move(runtime);
  s.tray = setup.tray;
  s.exit = setup.exit;
  // The lock moves into the state and so stays held for as long as the shell runs; shutdown gives
  // it up as its last step.
  if (setup.instance_lock) s.instance_lock.emplace(std::move(*setup.instance_lock));
  s.log_files = std::move(log_files);
  s.pending_jobs = pending_jobs;
  s.server_address = server_address;
  s.shell_id = shell_id;
  s.fingerprint = fingerprint;
  s.language = language.active;
  s.observer = setup.observer;
  s.watch_signals = setup.watch_signals;
  close_index.index.reset();  // the state owns it now

  // Comes after the state is filled, so that a post which finds the shell by its id does not meet
  // a half-built one.
  bridge::register_shell(shell_id, cell);
  // The window is owned by the state and gets these actions, which hold the cell only weakly. A
  // strong pointer would close a circle and the state would never be freed.
  s.actions = std::make_shared<UiActions>(cell);
  s.window->connect(s.actions);
  return AppShell(std::move(cell));
}

AppShell::AppShell(std::shared_ptr<ShellCell> cell) : cell_(std::move(cell)) {}

// The moved-from shell is left with an empty cell_, and its destructor therefore does not shut
// down the shell that lives on in the new object.
AppShell::AppShell(AppShell&& other) noexcept : cell_(std::move(other.cell_)), watch_(std::move(other.watch_)) {}

AppShell::~AppShell() {
  if (cell_) shutdown();
}

// --- start and timers ---------------------------------------------------------------------------

namespace {

void on_tick(const std::weak_ptr<ShellCell>& weak) {
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return;
  const holvane_base::TimePoint now = AppShell::now(*cell);
  const holvane_core::protocol::TokenBytes token = new_token();
  // Asked for the very time that goes into the event, so the two fit together even when the offset
  // changes between two ticks, as at the start of summer time.
  const int32_t offset = AppShell::utc_offset(*cell, now);
  AppShell::dispatch_inner(cell, app::event::Tick{now, offset, token});
}

// A fresh record (new host name and nonce) for the network the computer is on now.
void renew_announcement(ShellCell& cell) {
  std::shared_ptr<const ports::Discovery> discovery = cell.state.discovery;
  // Without an adapter for discovery there is nothing to renew, and no random values are drawn.
  if (!discovery) return;
  const uint16_t port = cell.state.server_address.port();
  const holvane_core::discovery::ServiceAnnouncement announcement = new_announcement(port, cell.state.fingerprint);
  // A failure is only logged. The caller has already stored the new network, so the next try comes
  // with the next change, not with the next check.
  if (auto renewed = discovery->reannounce(announcement); renewed) {
    log::info(kTarget, "renewed the announcement of this computer", {{"port", port}});
  } else {
    log::warn(kTarget, "cannot renew the announcement of this computer on the local network", {{"reason", log::ErrorText{renewed.error()}}});
  }
}

void on_network_check(const std::weak_ptr<ShellCell>& weak) {
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return;
  std::shared_ptr<const ports::NetworkInfo> info = cell->state.network_info;
  ports::NetworkState network = info->current();
  // Only a difference from the last known state is logged and brings a new record; the core hears
  // the result of each check, changed or not.
  if (network != cell->state.network) {
    log::info(kTarget, "the network changed", {{"address", address_text(network.ipv4)}, {"wifi_name_known", network.name.has_value()}});
    cell->state.network = network;
    renew_announcement(*cell);
  }
  AppShell::dispatch_inner(cell, app::event::NetworkChanged{std::move(network)});
}

// The body first runs after one full period, on the thread that made the timer. Destroying the
// returned timer stops it and ends the connection, which is how shutdown silences both timers. The
// body goes through bridge::guarded because an exception must not travel through Qt's event loop.
std::unique_ptr<QTimer> repeating(std::chrono::milliseconds period, std::function<void()> body, bridge::StaticText label) {
  auto timer = std::make_unique<QTimer>();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(static_cast<int>(period.count()));
  QObject::connect(timer.get(), &QTimer::timeout, [body = std::move(body), label] { bridge::guarded(label.view(), body); });
  timer->start();
  return timer;
}

}  // namespace

// Started has to be the first event, as it brings the core the time, the network, the port and the
// fingerprint. Announcement, window, timers, signals and tray follow. When the window cannot be
// shown, the error goes back before any timer runs, and the shell's destructor still does the
// whole shutdown.
std::expected<void, ShellError> AppShell::start() {
  ShellState& s = cell_->state;
  const uint16_t port = s.server_address.port();
  const holvane_core::protocol::Fingerprint fingerprint = s.fingerprint;

  const holvane_base::TimePoint now = AppShell::now(*cell_);
  std::shared_ptr<const ports::NetworkInfo> info = s.network_info;
  ports::NetworkState network = info->current();
  log::info(kTarget, "the network at start", {{"address", address_text(network.ipv4)}, {"wifi_name_known", network.name.has_value()}});
  // Kept as the value the first network check compares with; without it that check would take the
  // starting network for a change and renew a fresh announcement.
  s.network = network;
  const holvane_core::protocol::TokenBytes token = new_token();
  const int32_t offset = AppShell::utc_offset(*cell_, now);
  dispatch_inner(cell_, app::event::Started{std::move(network), now, fingerprint, offset, port, token});

  // The ids are copied first because each dispatch goes into the core, which owns the registry and
  // may change it while a loop over it would still be running.
  std::vector<DeviceId> ids;
  for (const auto& d : s.core->registry().devices) ids.push_back(d.id);
  for (DeviceId& id : ids) dispatch_inner(cell_, app::event::PathsTooLong{std::move(id)});

  // The announcement built with the shell is sent once, here.
  std::optional<holvane_core::discovery::ServiceAnnouncement> announcement = std::move(s.announcement);
  s.announcement.reset();
  std::shared_ptr<const ports::Discovery> discovery = s.discovery;
  if (announcement && discovery) {
    if (auto announced = discovery->announce(*announcement); announced) {
      log::info(kTarget, "announced this computer on the local network", {{"instance", announcement->instance_name}, {"port", port}});
    } else {
      log::warn(kTarget, "cannot announce this computer on the local network; phones can still pair with the QR code",
                {{"reason", log::ErrorText{announced.error()}}});
    }
  }
  announcement.reset();

  std::shared_ptr<Window> window = s.window;
  if (auto shown = window->show(); !shown) return std::unexpected(ShellError{ShellError::Window{shown.error()}});

  // The timers belong to the state, so their closures hold it weakly; a strong pointer would make
  // the state keep itself alive.
  const std::weak_ptr<ShellCell> weak = cell_;
  s.tick_timer = repeating(std::chrono::seconds(1), [weak] { on_tick(weak); }, "the tick");
  s.network_timer = repeating(std::chrono::seconds(10), [weak] { on_network_check(weak); }, "the network check");

  std::optional<adapters::instance::ServingStop> stop;
  if (s.instance_lock) stop = s.instance_lock->serving_stop();
  if (s.watch_signals) watch_ = signals::watch(stop, bridge::RemoteShell(s.shell_id));

  // The tray once the loop runs.
  QTimer::singleShot(0, [weak, stop] {
    bridge::guarded("installing the tray icon", [&] {
      std::shared_ptr<ShellCell> cell = weak.lock();
      // The shell may have ended before the event loop reached this call, and a tray that is
      // already installed must not be installed twice.
      if (!cell || cell->state.tray_installed) return;
      // Set before the call, so that a language change dispatched while the icon is being
      // installed already relabels it. The menu is built from the current language, which may have
      // changed since start.
      cell->state.tray_installed = true;
      const auto menu = tray_menu(cell->state.language);
      auto events = std::make_shared<bridge::TrayBridge>(stop, bridge::RemoteShell(cell->state.shell_id));
      std::shared_ptr<ports::Tray> tray = cell->state.tray;
      tray->install(menu, std::move(events));
    });
  });
  return {};
}

// --- shutdown -----------------------------------------------------------------------------------

void AppShell::shutdown() {
  // Taking the cell out leaves cell_ empty, and the destructor then does not shut down a second
  // time. The local pointer keeps the state alive through all the steps.
  std::shared_ptr<ShellCell> cell = std::move(cell_);
  ShellState& s = cell->state;
  // Each step runs on its own: an exception is reported and logged with the step's name, and the
  // steps after it still run. Otherwise one failure could leave the devices unsaved and the lock
  // held.
  const auto step = [](const char* what, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      log::error(kTarget, "a shutdown step failed", {{"step", std::string_view(what)}});
    }
  };
  // 1. The second-launch listener.
  step("second launch", [&] {
    if (s.instance_lock) {
      // Only the listening ends here. The lock itself stays held until the last step, so that no
      // second program takes over the data folder while this one still writes to it.
      s.instance_lock->close_socket();
      if (auto stop = s.instance_lock->serving_stop()) stop->stop();
    }
  });
  // 2. No post reaches this shell any more; the waiting pair requests end "unavailable".
  step("shell table", [&] {
    bridge::unregister_shell(s.shell_id);
    // Moved into a local first: dropping an answer makes it post, and this way the state's map is
    // already empty when that happens. The shell is unregistered by then, so such a post no longer
    // finds it.
    auto pending = std::move(s.pending_pairs);
    s.pending_pairs.clear();
  });
  step("timers", [&] {
    // From here on no tick and no network check can send the core an event during the teardown.
    s.tick_timer.reset();
    s.network_timer.reset();
  });
  // 3. and 4. The tray and the About window.
  step("tray", [&] {
    if (s.tray) s.tray->remove();
  });
  step("about", [&] {
    if (s.about_made && s.window) s.window->hide_about();
  });
  // 5. The server.
  step("server", [&] {
    // Before the index closes and the runtime ends, because the requests use both.
    if (s.server) s.server->abort();
    s.server.reset();
  });
  // 6. mDNS.
  step("mdns", [&] {
    if (s.discovery) s.discovery->withdraw();
  });
  // 7. The core's last word.
  step("core", [&] {
    // The core is called directly, without a dispatch, and only two kinds of effect still count:
    // clearing the clipboard and the last save. Others, such as drawing the window, are passed
    // over. Both need adapters that the later steps shut down or release.
    if (!s.core) return;
    for (app::Effect& fx : s.core->handle(app::event::Shutdown{})) {
      if (auto* clear = std::get_if<app::effect::ClearClipboard>(&fx)) {
        s.clipboard->clear_if(clear->text.text);
      } else if (auto* save = std::get_if<app::effect::SaveDevices>(&fx)) {
        // Not quiet, unlike the repeated saves during the run: no tick follows that could try
        // again, so each failure has to reach the log.
        if (auto saved = store_devices(*s.store, *save, false); !saved) {
          const std::string text = saved.error().display();
          log::error(kTarget, "cannot save the paired devices at shutdown; the times the phones were last seen in this run are lost",
                     {{"error", log::ErrorText{text}}});
        }
      }
    }
  });
  // 8. The clipboard.
  step("clipboard", [&] {
    // After the core's step, which may still have asked to clear the pairing code.
    if (s.clipboard) s.clipboard->shutdown();
  });
  // 9. The index.
  step("index", [&] {
    if (s.index) s.index->close();
  });
  // 10. The background jobs, then the runtime. Open folder dialogs end, the jobs' channels close
  // and their workers answer what is queued (index work now fails as closed); hung jobs are left
  // behind at the bound.
  step("jobs", [&] {
    // Before the runtime, since the workers were started on its executor.
    if (s.workers) s.workers->shutdown();
  });
  step("runtime", [&] {
    if (s.runtime) s.runtime->shutdown_background();
    s.runtime.reset();
  });
  // 11. The day logs.
  step("logs", [&] { s.log_files.reset(); });
  // 12. The lock, last.
  step("lock", [&] { s.instance_lock.reset(); });
  // Gives up this function's hold on the state. Unless a caller further up still has one, the
  // window and the adapters are released here, and the weak pointers in waiting callbacks find
  // nothing from now on.
  cell.reset();
  // A second signal during the whole teardown still ends the process at once.
  watch_.reset();
}

}  // namespace holvane_desktop::shell
