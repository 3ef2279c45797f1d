// The main window as the shell uses it: built on the GUI thread, it shows view models, holds the
// fixed texts, raises the user's actions through its App's callbacks and answers the close request
// through the shell.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/view_model.hpp"
#include "core/i18n/lang.hpp"
#include "desktop/ui/render.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_desktop::ui {

class App;
class Palette;
class Strings;

class MainWindow {
 public:
  // Builds the window, not shown. `close_requested` answers the user's request to close it: true
  // hides it to the tray, false keeps it shown (without a handler it hides). Fails with the
  // platform's text when no GUI application or no window can be made. The two Roboto faces are
  // registered first; a refused one panics. The program's logo becomes the icon of its windows.
  // The window keeps at least its minimum size where no window manager holds it there: a size
  // below it is asked back up once per size it is given. On Wayland, where the compositor's panels
  // are unknown, a window un-maximised to a frame larger than the one it had maximised is fitted
  // to that room.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(std::function<bool()> close_requested);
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
  // Before the first showing: the window fitted to its screen as `fit_window` says, with the
  // screen's available area, scale and the window manager's frame. The frame's size is known once
  // the window is first exposed; the window is then fitted once more to it.
  void fit_to_screen();
  // The window as the desktop portal names a parent window: "x11:<window id in hex>" on X11,
  // empty elsewhere.
  std::string dialog_parent() const;

 private:
  MainWindow() = default;

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<DeviceCardModel> devices_;
  std::unique_ptr<LanguageRowModel> menu_rows_;
  std::unique_ptr<TooLongModel> too_long_alerts_;
  std::unique_ptr<QObject> close_filter_;
  std::unique_ptr<QObject> size_keeper_;
  App* app_ = nullptr;
  Strings* strings_ = nullptr;
  Palette* palette_ = nullptr;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<ViewRenderer> renderer_;
};

// A window's first size and place on its screen, in the toolkit's logical pixels. The toolkit
// shows a logical position or length x as qRound(x × scale) device pixels (positions measured from
// the screen's origin) and reports device lengths rounded to logical ones, so at a fractional scale
// a frame fitted in logical pixels can end a device pixel outside its area; this fit is made in
// device pixels.
struct FitInput {
  QRect area;           // the screen's available area
  QPoint origin;        // the screen's top-left corner, where logical and device pixels coincide
  qreal scale = 1;      // device pixels per logical pixel
  QMargins frame;       // the window manager's frame; none while it is not known
  QSize preferred;
  QSize minimum;
  bool area_excludes_panels = true;  // false where the area is the whole output (Wayland)
};

struct Fit {
  QSize size;            // the window's own size
  QPoint position;       // the window's own top-left corner; with no frame known, the frame's
  bool maximised = false;
};

// The preferred size limited to what the area leaves beside the frame, never below the minimum,
// with the frame centred in the area (its top-left corner kept inside where the minimum does not
// fit), so that every device pixel of the frame lies inside the area whatever device margins the
// reported frame was rounded from. Where the area includes the desktop's panels and the
// preferred size does not fit it, the window is maximised instead: the compositor, which knows its
// panels, then sizes it to the room they leave.
Fit fit_window(const FitInput& in);

// Registers Roboto Medium, then Roboto Regular, and makes Roboto the default family; panics when a
// face is refused. Done once per process.
void register_roboto();

// Registers the QML module's C++ types (App, Strings, Palette, QrItem), once per process for every
// window. Registering them again would make new types that the module's names resolve to from then
// on, each with singletons of its own: bindings looked up later would reach empty, unconnected ones.
void register_ui_types();

}  // namespace holvane_desktop::ui
