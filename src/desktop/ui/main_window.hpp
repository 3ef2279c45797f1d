// The main window as the shell uses it: built on the GUI thread with the handlers that turn the
// user's actions into core events (called directly, never posted), it shows view models, holds the
// fixed texts and answers the close request through the shell.
#pragma once

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "core/app/events.hpp"
#include "core/app/view_model.hpp"
#include "core/i18n/lang.hpp"
#include "desktop/ui/render.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_desktop::ui {

class App;
class Palette;
class Strings;

struct WindowHooks {
  // Runs one event through the shell at once, on the GUI thread.
  std::function<void(holvane_core::app::Event)> dispatch;
  // The time and a fresh pairing token, drawn anew for every click that carries them.
  std::function<holvane_base::TimePoint()> now;
  std::function<holvane_core::protocol::TokenBytes()> new_token;
  // The user asked to close the window: true hides it to the tray, false keeps it shown.
  std::function<bool()> close_requested;
};

class MainWindow {
 public:
  // Builds the window, not shown. Fails with the platform's text when no GUI application or no
  // window can be made. The two Roboto faces are registered first; a refused one panics.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(WindowHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  App& app() const { return *app_; }
  Strings& strings() const { return *strings_; }
  Palette& palette() const { return *palette_; }
  QQuickWindow& window() const { return *window_; }
  QQmlEngine& engine() const { return *engine_; }
  DeviceCardModel& devices() const { return *devices_; }
  LanguageRowModel& menu_rows() const { return *menu_rows_; }
  TooLongModel& too_long_alerts() const { return *too_long_alerts_; }

  // Shows the view, writing only what differs from the one shown last.
  void render(const holvane_core::app::ViewModel& view);
  // Fills the fixed texts from the catalogue of `lang`.
  void set_texts(holvane_core::i18n::Lang lang);
  // The store page's QR code, written once at start.
  void set_store_link(std::string_view link);

  void show();
  // Out of the minimised state and to the front.
  void raise();
  void hide();

 private:
  MainWindow() = default;
  void wire(WindowHooks hooks);

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<DeviceCardModel> devices_;
  std::unique_ptr<LanguageRowModel> menu_rows_;
  std::unique_ptr<TooLongModel> too_long_alerts_;
  std::unique_ptr<QObject> close_filter_;
  App* app_ = nullptr;
  Strings* strings_ = nullptr;
  Palette* palette_ = nullptr;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<ViewRenderer> renderer_;
};

// The language byte of a menu tag: 0 to 10 for the languages, 255 for "" (follow the system
// language); nothing for any other tag.
std::optional<uint8_t> language_byte(std::string_view tag);

// Registers Roboto Medium, then Roboto Regular, and makes Roboto the default family; panics when a
// face is refused. Done once per process.
void register_roboto();

// Registers the QML module's C++ types (App, Strings, Palette, QrItem), once per process for every
// window. Registering them again would make new types that the module's names resolve to from then
// on, each with singletons of its own: bindings looked up later would reach empty, unconnected ones.
void register_ui_types();

}  // namespace holvane_desktop::ui
