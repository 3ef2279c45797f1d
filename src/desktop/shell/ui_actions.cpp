/*
 * Translates calls from the window into core events and dispatches them synchronously. Plain
 * actions send a fixed event; those with a device id parse it first, and those that need a time
 * and a token draw them from the live shell. Bad input or a shell that is gone ends the action
 * silently, with no event and no error to the caller. The close request is the one action that
 * hands a result of the dispatch back to the window.
 */
#include "desktop/shell/ui_actions.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "core/i18n/lang.hpp"
#include "desktop/shell/app_shell.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace i18n = holvane_core::i18n;
using holvane_core::registry::DeviceId;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

}  // namespace

// The locked pointer keeps the cell alive until the dispatch returns, even if the last other owner
// lets go of it meanwhile. The dispatch's result is dropped here.
void UiActions::dispatch(app::Event event) const {
  if (std::shared_ptr<ShellCell> cell = cell_.lock()) AppShell::dispatch_inner(cell, std::move(event));
}

namespace {

// A time and a token for a click, drawn anew each time.
template <class E>
std::optional<app::Event> timed(const std::weak_ptr<ShellCell>& weak) {
  // The clock is read through the cell, so without a shell there is no event to build. The lock
  // ends with this function, and `dispatch` takes its own.
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return std::nullopt;
  return E{AppShell::now(*cell), new_token()};
}

// Text that does not parse gives none, and the callers then dispatch nothing.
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
// An empty tag is a choice of its own and goes to the core as no language. A tag that
// `lang_from_tag` does not know is ignored instead, so it cannot be mistaken for that choice.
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
// Goes to `dispatch_inner` directly because `dispatch` drops the result, which decides here
// whether the window hides. Without a shell the answer is true, so the window still hides when
// nothing is left to handle the event.
bool UiActions::close_requested() const {
  std::shared_ptr<ShellCell> cell = cell_.lock();
  if (!cell) return true;
  const bool hide = AppShell::dispatch_inner(cell, app::event::CloseRequested{});
  if (hide) log::debug(kTarget, "hid the window to the tray");
  return hide;
}

}  // namespace holvane_desktop::shell
