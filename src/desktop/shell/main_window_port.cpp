/*
 * Builds the Qt Quick main window and wraps it in the port through which the shell drives it. The
 * factory creates the window with a close callback that looks into a shared holder, still empty at
 * that time; `connect` later fills the holder and wires the window's signals to the shell's
 * actions. From then on user input flows out through those callbacks, while view models, texts and
 * show requests flow in through the port. The About window is a second window that the port
 * creates on demand and keeps.
 */
#include "desktop/shell/main_window_port.hpp"

#include <QtCore/QString>
#include <QtQuick/QQuickWindow>

#include <utility>

#include "core/app/app_core.hpp"
#include "base/log.hpp"
#include "desktop/adapters/activation.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/shell/ui_actions.hpp"
#include "desktop/ui/about_window.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/main_window.hpp"

namespace holvane_desktop::shell {

namespace {

namespace log = holvane_base::log;

constexpr std::string_view kTarget = "holvane_desktop::shell";

std::string utf8(const QString& text) { return text.toStdString(); }

class MainWindowPort final : public Window {
 public:
  MainWindowPort(std::unique_ptr<ui::MainWindow> window, std::shared_ptr<std::shared_ptr<const UiActions>> actions,
                 std::shared_ptr<adapters::instance::LatestLaunch> latest_launch)
      : window_(std::move(window)), actions_(std::move(actions)), latest_launch_(std::move(latest_launch)) {}

  // Every callback goes straight to the shell's handler, which dispatches at once on this thread.
  void connect(std::shared_ptr<const UiActions> actions) override {
    *actions_ = actions;
    ui::App& a = window_->app();
    // Adapts a member function without arguments to a callback. The returned closure copies the
    // shared pointer and the member pointer, so it stays valid after `connect` returns and keeps
    // the actions alive as long as the window holds it.
    const auto plain = [&](void (UiActions::*action)() const) {
      return [actions, action] { (actions.get()->*action)(); };
    };
    // The same for callbacks that carry a value, which is converted from QString to UTF-8 before
    // the action sees it.
    const auto text = [&](void (UiActions::*action)(const std::string&) const) {
      return [actions, action](const QString& value) { (actions.get()->*action)(utf8(value)); };
    };
    a.on_add_device(plain(&UiActions::add_device));
    a.on_allow_pair(plain(&UiActions::allow_pair));
    a.on_ask_remove(text(&UiActions::ask_remove));
    a.on_back_to_devices(plain(&UiActions::back_to_devices));
    a.on_cancel_quit(plain(&UiActions::cancel_quit));
    a.on_cancel_remove(plain(&UiActions::cancel_remove));
    a.on_check_disk_again(plain(&UiActions::check_disk_again));
    a.on_choose_folder(text(&UiActions::choose_folder));
    a.on_choose_language(text(&UiActions::choose_language));
    a.on_clear_language_query(plain(&UiActions::clear_language_query));
    a.on_close_language_menu(plain(&UiActions::close_language_menu));
    a.on_confirm_quit(plain(&UiActions::confirm_quit));
    a.on_confirm_remove(plain(&UiActions::confirm_remove));
    a.on_copy_code(plain(&UiActions::copy_code));
    a.on_deny_pair(plain(&UiActions::deny_pair));
    a.on_dismiss_folder_error(plain(&UiActions::dismiss_folder_error));
    a.on_dismiss_too_long(text(&UiActions::dismiss_too_long));
    a.on_language_query_changed(text(&UiActions::language_query_changed));
    a.on_open_about(plain(&UiActions::open_about));
    a.on_open_folder(text(&UiActions::open_folder));
    a.on_open_play_store(plain(&UiActions::open_play_store));
    a.on_renew_now(plain(&UiActions::renew_now));
    a.on_toggle_language_menu(plain(&UiActions::toggle_language_menu));
    a.on_toggle_too_long(text(&UiActions::toggle_too_long));
  }

  void render(const app::ViewModel& view) override { window_->render(view); }

  void set_texts(holvane_core::i18n::Lang language) override {
    window_->set_texts(language);
    // An About window that does not exist yet needs nothing here, since `show_about` gives it the
    // texts of its language when it is made.
    if (about_) about_->set_texts(language, kProgramVersion);
  }

  // Fitted to its screen before it is first shown; then brought to the front with the tokens of
  // the second launch that asked for it, if one did.
  std::expected<void, std::string> show() override {
    // Fitting happens once, so showing a hidden window again does not refit one the user may have
    // moved or resized.
    if (!shown_) {
      window_->fit_to_screen();
      shown_ = true;
    }
    // Without a source of launches, which is the factory's default, empty tokens are passed.
    // Otherwise they are taken at each show, also when the window was shown before.
    adapters::activation::bring_to_front(window_->window(), latest_launch_ ? latest_launch_->take() : adapters::instance::LaunchTokens{});
    return {};
  }

  std::string dialog_parent() const override { return window_->dialog_parent(); }

  // Made on the first request and kept: later requests show the same window with its texts.
  std::expected<void, std::string> show_about(holvane_core::i18n::Lang language) override {
    if (!about_) {
      auto made = ui::AboutWindow::create(window_->window());
      // Failing to make the About window is logged but reported as success, so the caller carries
      // on. `about_` stays null and the next request tries again.
      if (!made) {
        log::warn(kTarget, "cannot open the About window", {{"error", log::ErrorText{made.error()}}});
        return {};
      }
      about_ = std::move(*made);
      about_->set_texts(language, kProgramVersion);
    }
    about_->show();
    return {};
  }

  void hide_about() override {
    // Hiding keeps the object, so the next `show_about` reuses it; before the first one there is
    // nothing to hide.
    if (about_) about_->hide();
  }

  ui::AboutWindow* about() const { return about_.get(); }

 private:
  // Declared before `about_` and therefore destroyed after it: the About window is created with
  // this window's handle and must go first.
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<ui::AboutWindow> about_;
  // The outer pointer is shared with the close callback, so what `connect` stores through it
  // becomes visible there without replacing the callback.
  std::shared_ptr<std::shared_ptr<const UiActions>> actions_;
  std::shared_ptr<adapters::instance::LatestLaunch> latest_launch_;
  bool shown_ = false;
};

}  // namespace

std::expected<std::shared_ptr<Window>, std::string> make_main_window(std::shared_ptr<adapters::instance::LatestLaunch> latest_launch) {
  // Filled by `connect`; until then (and once the shell is gone) a close request hides the window.
  auto actions = std::make_shared<std::shared_ptr<const UiActions>>();
  // The callback is needed at creation, before any actions exist, so it captures the holder and
  // looks inside it at each close request.
  auto window = ui::MainWindow::create([actions] { return *actions ? (*actions)->close_requested() : true; });
  if (!window) return std::unexpected(std::move(window.error()));
  adapters::fonts::install_bundled_fonts();
  (*window)->set_store_link(holvane_core::app::kStorePageUrl);
  // The port receives this function's handle to the holder; the close callback keeps its own copy,
  // so both still refer to the same one.
  return std::make_shared<MainWindowPort>(std::move(*window), std::move(actions), std::move(latest_launch));
}

}  // namespace holvane_desktop::shell
