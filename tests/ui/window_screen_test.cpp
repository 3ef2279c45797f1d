// The main window as the shell shows it on a real X server with a window manager (openbox): its
// first size and place on screens large and small and at scales from 1.25 to 2, its icon, and the
// folder chooser (zenity) belonging to it; and on a Wayland compositor (weston), headless and on its
// desktop with a panel. Each case runs in a child on a display of its own; screenshots are saved as
// ui-screen-<case>.png in the build folder for people to look at.
#include "support.hpp"

#include <xcb/xcb.h>

#include <QScreen>
#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/adapters/environment.hpp"
#include "desktop/adapters/folder_chooser.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/adapters/tray/icon.hpp"
#include "desktop/adapters/x11.hpp"
#include "desktop/shell/main_window_port.hpp"
#include "support/child_process.hpp"
#include "server/runtime.hpp"
#include "support/xvfb.hpp"

namespace holvane_ui_test {
namespace {

namespace shell = holvane_desktop::shell;
using namespace std::chrono_literals;

constexpr const char* kX11Child = "HOLVANE_UI_X11_CHILD";
constexpr const char* kWaylandChild = "HOLVANE_UI_WAYLAND_CHILD";

// What the window manager publishes and the properties of windows, read on a connection of its own.
class XQuery {
 public:
  explicit XQuery(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XQuery() { xcb_disconnect(c_); }
  XQuery(const XQuery&) = delete;
  XQuery& operator=(const XQuery&) = delete;

  bool ok() const { return root_ != XCB_WINDOW_NONE; }
  bool managed() { return !cardinals(root_, "_NET_SUPPORTING_WM_CHECK").empty(); }
  // The managed windows, bottom first.
  std::vector<uint32_t> stacking() { return cardinals(root_, "_NET_CLIENT_LIST_STACKING"); }
  uint32_t active() {
    const auto ids = cardinals(root_, "_NET_ACTIVE_WINDOW");
    return ids.empty() ? 0 : ids[0];
  }
  // A window's own rectangle in the root window's device pixels, and its frame: grown by the
  // frame extents the window manager publishes on it.
  std::optional<QRect> geometry(uint32_t window) {
    xcb_get_geometry_reply_t* size = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
    std::optional<QRect> out;
    if (size != nullptr && at != nullptr) out = QRect(at->dst_x, at->dst_y, size->width, size->height);
    std::free(size);
    std::free(at);
    return out;
  }
  std::optional<QRect> frame(uint32_t window) {
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    const auto own = geometry(window);
    if (extents.size() != 4 || !own) return std::nullopt;
    return own->marginsAdded(QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])));
  }
  // What the root window shows, as 32-bit pixels.
  QImage root_image() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const int w = screen->width_in_pixels;
    const int h = screen->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr);
    QImage out;
    if (reply != nullptr && xcb_get_image_data_length(reply) >= w * h * 4) {
      out = QImage(xcb_get_image_data(reply), w, h, w * 4, QImage::Format_RGB32).copy();
    }
    std::free(reply);
    return out;
  }
  // The first desktop's work area.
  std::optional<QRect> work_area() {
    const auto area = cardinals(root_, "_NET_WORKAREA");
    if (area.size() < 4) return std::nullopt;
    return QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3]));
  }
  std::optional<uint32_t> transient_for(uint32_t window) {
    const auto ids = cardinals(window, "WM_TRANSIENT_FOR");
    return ids.empty() ? std::nullopt : std::optional(ids[0]);
  }
  std::vector<uint32_t> cardinals(uint32_t window, std::string_view name) {
    std::vector<uint32_t> out;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, holvane_desktop::adapters::x11::intern(c_, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (reply != nullptr && reply->format == 32) {
      const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test_support::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }, limit);
}

// Runs the current test again in a child on an Xvfb of `screen` ("1024x600x24") with openbox
// managing it, with `extra` in its environment and `unset` left out of it.
void in_managed_x11_child(const std::string& screen, const test_support::ChildEnv& extra = {},
                          const std::vector<std::string>& unset = {}) {
  for (const char* tool : {"Xvfb", "openbox"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
  }
  test_support::TempDir home;
  test_support::Xvfb x({.screen = screen});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // The desktop's fonts for the window manager's title bars; the tests' own setup has none.
  test_support::ChildEnv wm_env = test_support::environment_with({{"DISPLAY", x.display()}, {"HOME", home.path().string()}});
  wm_env.erase("FONTCONFIG_FILE");
  test_support::ChildProcess wm({.argv = {"openbox"}, .env = wm_env, .err = home.path() / "openbox.err"});
  XQuery query(x.display());
  ASSERT_TRUE(query.ok());
  ASSERT_TRUE(test_support::eventually([&] { return query.managed(); }, 20s)) << "openbox did not start: " << wm.err();
  test_support::ChildEnv env = extra;
  env["DISPLAY"] = x.display();
  env[kX11Child] = "1";
  const test_support::ChildRun run = test_support::run_test_in_child(env, 90s, unset);
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(*run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The program's window as the shell makes and shows it, on the pairing screen, and the X server's
// view of it.
struct Shown {
  std::shared_ptr<shell::Window> port;
  QQuickWindow* window = nullptr;
  uint32_t id = 0;
};

Shown show_the_window() {
  Shown shown;
  auto made = shell::make_main_window();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  if (!made) return shown;
  shown.port = *made;
  shown.port->set_texts(holvane_core::i18n::Lang::En);
  shown.port->render(pairing_view());
  EXPECT_TRUE(shown.port->show().has_value());
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(w); quick != nullptr && quick->isVisible()) shown.window = quick;
  }
  EXPECT_NE(shown.window, nullptr);
  if (shown.window != nullptr) shown.id = static_cast<uint32_t>(shown.window->winId());
  return shown;
}

void save_screen(const QString& name) {
  settle();
  QTest::qWait(300);  // the window manager draws its frame on its own
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(QStringLiteral("%1/ui-screen-%2.png").arg(output_dir(), name)));
}

struct ScreenCase {
  const char* name;
  const char* screen;
  const char* scale;
  QSize size;  // the window's size: the preferred 1280 x 800, or what the screen leaves
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

// Every screen that can hold the smallest window with its frame gets the window inside its
// available area with the frame centred, also in the X server's device pixels at a fractional
// scale; a smaller one gets the smallest window from its top-left corner. The preferred size is
// kept where it fits.
class WindowOnItsScreen : public ::testing::TestWithParam<ScreenCase> {};

QString text(const QRect& r) { return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()); }

TEST_P(WindowOnItsScreen, FitsTheAvailableAreaCentredAndNeverBelowTheMinimum) {
  const ScreenCase& c = GetParam();
  if (!qEnvironmentVariableIsSet(kX11Child)) {
    in_managed_x11_child(c.screen, {{"QT_SCALE_FACTOR", c.scale}});
    return;
  }
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  const Shown shown = show_the_window();
  ASSERT_NE(shown.window, nullptr);
  QQuickWindow& w = *shown.window;
  const QRect area = w.screen()->availableGeometry();
  const QSize minimum(720, 480);
  const qreal scale = w.devicePixelRatio();
  XQuery query(qEnvironmentVariable("DISPLAY").toStdString());
  // What is wrong with the window's place once the window manager has framed it and it was fitted
  // again to that frame: checked until nothing is, or time runs out.
  const auto problems = [&] {
    std::vector<std::string> out;
    const QMargins margins = w.frameMargins();
    if (!w.isExposed() || margins.top() == 0) return std::vector<std::string>{"not framed by the window manager"};
    const QSize room = area.size().shrunkBy(margins);
    const bool minimum_fits = room.expandedTo(minimum) == room;
    if (w.width() < minimum.width() || w.height() < minimum.height()) out.push_back("below the minimum");
    if (!c.size.isEmpty() && w.size() != c.size) out.push_back("not the size it should have");
    // In logical pixels: at a scale of 1 the area less the frame, or the preferred size, centred.
    const QRect frame = w.frameGeometry();
    if (scale == 1) {
      QRect want(QPoint(), (c.size.isEmpty() ? room.boundedTo(QSize(1280, 800)) : c.size).grownBy(margins));
      if (minimum_fits) {
        want.moveCenter(area.center());
      } else {
        want.moveTopLeft(area.topLeft());
      }
      if (frame.size() != want.size() || (frame.topLeft() - want.topLeft()).manhattanLength() > 2) out.push_back("not where it should be");
    }
    // In the X server's device pixels, at every scale: inside the work area, centred, and as
    // large as it can be where the preferred size does not fit.
    const auto device_frame = query.frame(shown.id);
    const auto work = query.work_area();
    if (!device_frame || !work) return std::vector<std::string>{"no frame extents or work area published"};
    if (minimum_fits) {
      if (!work->contains(*device_frame)) out.push_back("the frame's device pixels do not fit the work area");
      const QMargins gaps(device_frame->left() - work->left(), device_frame->top() - work->top(), work->right() - device_frame->right(),
                          work->bottom() - device_frame->bottom());
      if (std::abs(gaps.left() - gaps.right()) > 2 * scale + 1 || std::abs(gaps.top() - gaps.bottom()) > 2 * scale + 1) {
        out.push_back("not centred in device pixels");
      }
      if ((w.width() < 1280 && gaps.left() + gaps.right() > 2 * scale + 3) || (w.height() < 800 && gaps.top() + gaps.bottom() > 2 * scale + 3)) {
        out.push_back("smaller than the work area leaves room for");
      }
    } else if (device_frame->topLeft() != work->topLeft()) {
      out.push_back("the frame does not start at the work area's corner");
    }
    return out;
  };
  wait_for([&] { return problems().empty(); });
  settle();
  const QMargins margins = w.frameMargins();
  SCOPED_TRACE(::testing::Message() << "window " << text(w.geometry()).toStdString() << ", frame " << text(w.frameGeometry()).toStdString()
                                    << ", margins " << margins.left() << " " << margins.top() << " " << margins.right() << " "
                                    << margins.bottom() << ", area " << text(area).toStdString() << "; in device pixels window "
                                    << text(query.geometry(shown.id).value_or(QRect())).toStdString() << ", frame "
                                    << text(query.frame(shown.id).value_or(QRect())).toStdString() << ", work area "
                                    << text(query.work_area().value_or(QRect())).toStdString());
  for (const std::string& problem : problems()) ADD_FAILURE() << problem;
  save_screen(QString::fromLatin1(c.name));
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnItsScreen,
                         ::testing::Values(ScreenCase{"1920x1080", "1920x1080x24", "1", QSize(1280, 800)},
                                           ScreenCase{"1366x768", "1366x768x24", "1", QSize()},
                                           ScreenCase{"1024x600", "1024x600x24", "1", QSize()},
                                           ScreenCase{"2560x1600-scale2", "2560x1600x24", "2", QSize()},
                                           ScreenCase{"1920x1080-scale1.5", "1920x1080x24", "1.5", QSize()},
                                           ScreenCase{"1366x768-scale1.25", "1366x768x24", "1.25", QSize()},
                                           ScreenCase{"1920x1080-scale1.75", "1920x1080x24", "1.75", QSize()},
                                           ScreenCase{"640x400", "640x400x24", "1", QSize(720, 480)}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The window shows the logo as its icon (_NET_WM_ICON), the one the tray shows, drawn at 32 px.
TEST(WindowIcon, IsTheLogo) {
  if (!qEnvironmentVariableIsSet(kX11Child)) {
    in_managed_x11_child("1280x1024x24");
    return;
  }
  const Shown shown = show_the_window();
  ASSERT_NE(shown.window, nullptr);
  XQuery query(qEnvironmentVariable("DISPLAY").toStdString());
  std::vector<uint32_t> icons;
  ASSERT_TRUE(wait_for([&] {
    icons = query.cardinals(shown.id, "_NET_WM_ICON");
    return !icons.empty();
  })) << "the window has no icon";
  // Entries of width, height and ARGB pixels, rows from the top.
  std::optional<std::vector<uint32_t>> at32;
  for (size_t i = 0; i + 2 <= icons.size();) {
    const uint32_t width = icons[i];
    const uint32_t height = icons[i + 1];
    const size_t count = static_cast<size_t>(width) * height;
    if (i + 2 + count > icons.size()) break;
    if (width == 32 && height == 32) at32.emplace(icons.begin() + static_cast<std::ptrdiff_t>(i + 2), icons.begin() + static_cast<std::ptrdiff_t>(i + 2 + count));
    i += 2 + count;
  }
  ASSERT_TRUE(at32.has_value()) << "no 32 x 32 icon among " << icons.size() << " values";
  const std::vector<uint8_t> logo = holvane_desktop::adapters::tray::icon::tray_icon_rgba(32);
  int differing = 0;
  for (size_t p = 0; p < at32->size(); ++p) {
    const uint32_t argb = (*at32)[p];
    const int alpha = static_cast<int>(argb >> 24);
    const uint8_t* want = &logo[p * 4];
    bool same = std::abs(alpha - want[3]) <= 1;
    if (want[3] == 255) {
      same = same && ((argb >> 16) & 0xFF) == want[0] && ((argb >> 8) & 0xFF) == want[1] && (argb & 0xFF) == want[2];
    }
    if (!same) ++differing;
  }
  EXPECT_EQ(differing, 0);
  save_screen(QStringLiteral("icon"));
}

// The folder chooser belongs to the window: zenity, where no portal answers, is attached to it,
// so the window manager keeps it above the window, also when the window is activated again.
TEST(FolderChooserOnX11, StaysAboveTheWindowItBelongsTo) {
  if (!qEnvironmentVariableIsSet(kX11Child)) {
    if (QStandardPaths::findExecutable(QStringLiteral("zenity")).isEmpty()) {
      GTEST_SKIP() << "zenity is not installed (scripts/install-deps installs it)";
    }
    test_support::TempDir dir;
    // zenity draws with the desktop's fonts.
    in_managed_x11_child("1280x1024x24",
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                          {"NO_AT_BRIDGE", "1"},
                          {"HOME", dir.path().string()},
                          {"HOLVANE_UI_DESKTOP_FONTS", "1"}},
                         {"FONTCONFIG_FILE"});
    return;
  }
  holvane_desktop::adapters::environment::capture();
  const Shown shown = show_the_window();
  ASSERT_NE(shown.window, nullptr);
  XQuery query(qEnvironmentVariable("DISPLAY").toStdString());
  ASSERT_TRUE(wait_for([&] { return query.active() == shown.id; })) << "the window was not activated";
  const std::string parent = shown.port->dialog_parent();
  ASSERT_EQ(parent, "x11:" + QString::number(shown.id, 16).toStdString());

  holvane_desktop::adapters::picker::PortalFolderPicker picker;
  std::mutex mutex;
  bool answered = false;
  picker.pick("Folder for Pixel 8", parent, [&](std::optional<std::filesystem::path>) {
    std::lock_guard lock(mutex);
    answered = true;
  });
  // The chooser's window, transient for ours.
  uint32_t chooser = 0;
  const auto find_chooser = [&] {
    for (const uint32_t w : query.stacking()) {
      if (query.transient_for(w) == shown.id) chooser = w;
    }
    return chooser != 0;
  };
  const bool found = wait_for(find_chooser, 30s);
  if (found) {
    ASSERT_TRUE(wait_for([&] { return !query.stacking().empty() && query.stacking().back() == chooser; }));
    QTest::qWait(1500);  // zenity fills its folder list
    save_screen(QStringLiteral("chooser"));
    // A click on the window, as the user makes one to go back to it: it is activated, and the
    // chooser stays above it.
    shown.window->requestActivate();
    shown.window->raise();
    const auto above = [&] {
      const auto order = query.stacking();
      const auto window_at = std::find(order.begin(), order.end(), shown.id);
      const auto chooser_at = std::find(order.begin(), order.end(), chooser);
      return window_at != order.end() && chooser_at != order.end() && chooser_at > window_at;
    };
    EXPECT_TRUE(wait_for([&] { return query.active() == shown.id || query.active() == chooser; }));
    settle();
    EXPECT_TRUE(above()) << "the chooser went behind the window";
    save_screen(QStringLiteral("chooser-after-click"));
  }
  picker.close();
  // Answered, and the dialog's thread has ended.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return answered && holvane_server::runtime::stragglers() == 0;
  }));
  ASSERT_TRUE(found) << "no chooser window transient for the main window appeared";
}

// A weston of the test's own on its Wayland socket "holvane-test" in `runtime`, with `backend`'s
// arguments, and the current test run again in a child that draws on it, with `extra` in its
// environment. Qt 6.4's Wayland text input reads an input device even where the seat has none: the
// child runs without an input method.
void in_wayland_child(const test_support::TempDir& runtime, const std::vector<std::string>& backend, const test_support::ChildEnv& extra) {
  if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()) {
    GTEST_SKIP() << "weston is not installed (scripts/install-deps installs it)";
  }
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  std::vector<std::string> argv{"weston", "--socket=holvane-test", "--idle-time=0"};
  argv.insert(argv.end(), backend.begin(), backend.end());
  test_support::ChildEnv env = extra;
  env["XDG_RUNTIME_DIR"] = runtime.path().string();
  test_support::ChildProcess weston({.argv = argv, .env = test_support::environment_with(env), .err = runtime.path() / "weston.err"});
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(runtime.path() / "holvane-test"); }, 20s))
      << "weston did not start: " << weston.err();
  env["WAYLAND_DISPLAY"] = "holvane-test";
  env["QT_IM_MODULE"] = "none";
  env[kWaylandChild] = "1";
  const test_support::ChildRun run = test_support::run_test_in_child(env, 60s, {"DISPLAY", kX11Child});
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(*run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The program's window shown on the Wayland display, drawn with the program's fonts.
Shown show_on_wayland() {
  EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  return show_the_window();
}

// Qt draws into shared memory with the software renderer and, with no client buffer integration,
// without window decorations of its own. Its EGL integration, which the decorations need, loads
// Mesa's driver, which is unloaded at exit, and LeakSanitizer cannot match an allocation made by a
// library that is gone: a child with decorations looks for no leaks. The same code runs
// undecorated with leak checks.
const test_support::ChildEnv kUndecorated{{"QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none"}};

test_support::ChildEnv decorated() {
  const std::string asan = qEnvironmentVariable("ASAN_OPTIONS").toStdString();
  return {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}};
}

// The window opens on a Wayland display, as on a session without Xwayland, here one with no seat:
// on an output smaller than its preferred size it is maximised and fits the output, it draws, and
// it has no X11 name to give a folder dialog.
TEST(WindowOnWayland, OpensFittedAndDraws) {
  if (!qEnvironmentVariableIsSet(kWaylandChild)) {
    test_support::TempDir runtime;
    in_wayland_child(runtime, {"--backend=headless-backend.so", "--width=1024", "--height=600"}, kUndecorated);
    return;
  }
  const Shown shown = show_on_wayland();
  ASSERT_NE(shown.window, nullptr);
  QQuickWindow& w = *shown.window;
  const QRect output = w.screen()->geometry();
  ASSERT_TRUE(wait_for([&] { return w.isExposed() && w.windowStates().testFlag(Qt::WindowMaximized); }))
      << w.width() << "x" << w.height() << " in " << output.width() << "x" << output.height();
  settle();
  EXPECT_TRUE(output.contains(QRect(QPoint(), w.size().grownBy(w.frameMargins())))) << w.width() << "x" << w.height();
  EXPECT_GE(w.width(), 720);
  EXPECT_GE(w.height(), 480);
  EXPECT_EQ(shown.port->dialog_parent(), "");
  const QImage frame = w.grabWindow();
  ASSERT_EQ(frame.size(), w.size() * w.devicePixelRatio());
  EXPECT_EQ(frame.pixel(w.width() / 2, w.height() - 8) | 0xFF000000U, 0xFF141816U);
  ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-screen-wayland-1024x600.png").arg(output_dir())));
}

struct OutputCase {
  const char* name;
  int width;
  int height;
  bool maximised;
  bool decorated;  // Qt draws the window's decorations
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// On weston's desktop with its panel, which Qt does not see: the output's whole area is what Qt
// reports as available. Where the preferred size does not fit the output the window is maximised,
// and weston sizes it to the room below the panel; where it fits it keeps it. Either way its frame
// lies inside the output below the panel, also once the maximised window is un-maximised, as the
// output's pixels show it: weston draws its output into a window on an X server of the test's own,
// whose screen the child reads back. weston reads a configuration of the test's own that only
// paints the panel in a colour of its own, so the child can see it drawn: weston leaves the
// panel's room out of a maximised window's size only once the panel is up, and the window is
// shown after that, as on a desktop that has started.
class WindowOnWestonDesktop : public ::testing::TestWithParam<OutputCase> {};

constexpr QRgb kPanelColour = 0x5A3C28;

// Whether `shot` shows the panel drawn across the output's top `height` rows, and no further.
bool shows_panel(const QImage& shot, int height) {
  if (shot.height() <= height) return false;
  const int x = shot.width() / 2;  // between the launchers and the clock
  for (int y = 0; y < height; ++y) {
    if ((shot.pixel(x, y) & 0xFFFFFFU) != kPanelColour) return false;
  }
  return (shot.pixel(x, height) & 0xFFFFFFU) != kPanelColour;
}

// Sees the compositor take `window` out of the maximised state, Qt give it the size that goes with
// that, and the output show what the window then draws: once the window has drawn a frame at its
// size, it draws the next only after weston has shown that one (Qt waits for weston's frame
// callback), and whatever the window does about its size in answer to the change is done by then.
class CompositorRestores final : public QObject {
 public:
  explicit CompositorRestores(QQuickWindow& window) : window_(window) {
    window_.installEventFilter(this);
    connect(&window_, &QQuickWindow::frameSwapped, this, [this] {
      if (!resized_) return;
      drawn_ = window_.size() == drawn_at_ ? drawn_ + 1 : 1;
      drawn_at_ = window_.size();
      if (drawn_ < 2) window_.update();
    });
  }
  ~CompositorRestores() override { window_.removeEventFilter(this); }

  bool shown() const { return drawn_ >= 2 && drawn_at_ == window_.size(); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_) return false;
    // The window's own request changes its state at once; the compositor's answer comes as an event.
    if (event->type() == QEvent::WindowStateChange && event->spontaneous()) restored_ = !window_.windowStates().testFlag(Qt::WindowMaximized);
    if (event->type() == QEvent::Resize && restored_) resized_ = true;
    return false;
  }

 private:
  QQuickWindow& window_;
  bool restored_ = false;
  bool resized_ = false;
  QSize drawn_at_;
  int drawn_ = 0;
};

TEST_P(WindowOnWestonDesktop, FitsBelowThePanel) {
  const OutputCase& c = GetParam();
  constexpr const char* kScreen = "HOLVANE_UI_WESTON_SCREEN";
  if (!qEnvironmentVariableIsSet(kWaylandChild)) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    test_support::TempDir runtime;
    test_support::Xvfb x({.screen = fmt::format("{}x{}x24", c.width, c.height)});
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string width = fmt::format("--width={}", c.width);
    const std::string height = fmt::format("--height={}", c.height);
    const std::filesystem::path ini = runtime.path() / "weston.ini";
    std::ofstream(ini) << fmt::format("[shell]\npanel-color=0xff{:06x}\n", kPanelColour);
    const std::string config = "--config=" + ini.string();
    test_support::ChildEnv env = c.decorated ? decorated() : kUndecorated;
    env["DISPLAY"] = x.display();
    env[kScreen] = x.display();
    in_wayland_child(runtime, {"--backend=x11-backend.so", "--use-pixman", width, height, config}, env);
    return;
  }
  // weston's desktop shell draws its panel along the output's top edge, 32 px high.
  constexpr int kPanel = 32;
  XQuery screen(qEnvironmentVariable(kScreen).toStdString());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(wait_for([&] { return shows_panel(screen.root_image(), kPanel); })) << "weston's panel was not drawn";
  const Shown shown = show_on_wayland();
  ASSERT_NE(shown.window, nullptr);
  QQuickWindow& w = *shown.window;
  const QRect output = w.screen()->geometry();
  ASSERT_EQ(output.size(), QSize(c.width, c.height));
  const QRect room = output.adjusted(0, kPanel, 0, 0);
  // Shown, with its decorations, and sized by the compositor where it is maximised; what the output
  // shows is checked once it is, or when it never comes to.
  wait_for([&] {
    return w.isExposed() && w.windowStates().testFlag(Qt::WindowMaximized) == c.maximised && (w.frameMargins().top() > 0) == c.decorated;
  });
  // The window's content is where the output shows its background colour, which nothing else on
  // weston's desktop has; once drawn, all of it shows.
  QImage shot;
  QRect content;
  const auto shows_content = [&] {
    shot = screen.root_image();
    if (shot.isNull()) return false;
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
      for (int x = 0; x < shot.width(); ++x) {
        if ((row[x] & 0xFFFFFFU) != 0x141816U) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    content = right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
    return content.size() == w.size();
  };
  // Once `ready`, what the output shows of the window when all of its content shows with its frame
  // inside the room below the panel, or when that never comes to: the frame, and `stage`'s
  // screenshot saved.
  QRect frame;
  const auto check_output = [&](const char* stage, const std::function<bool()>& ready, bool maximised) {
    SCOPED_TRACE(stage);
    wait_for([&] { return ready() && shows_content() && room.contains(content.marginsAdded(w.frameMargins())); });
    settle();
    shows_content();
    ASSERT_FALSE(shot.isNull()) << "the output could not be read";
    ASSERT_TRUE(shot.save(QStringLiteral("%1/ui-screen-weston-%2%3.png").arg(output_dir(), QLatin1String(c.name), QLatin1String(stage))));
    const QMargins margins = w.frameMargins();
    frame = content.marginsAdded(margins);
    SCOPED_TRACE(::testing::Message() << "window " << w.width() << "x" << w.height() << ", content shown " << content.width() << "x"
                                      << content.height() << "+" << content.x() << "+" << content.y() << ", margins " << margins.left()
                                      << " " << margins.top() << " " << margins.right() << " " << margins.bottom());
    EXPECT_EQ(w.windowStates().testFlag(Qt::WindowMaximized), maximised);
    EXPECT_EQ(margins.top() > 0, c.decorated);
    EXPECT_EQ(content.size(), w.size()) << "part of the window is off the output";
    EXPECT_TRUE(room.contains(frame)) << "the frame is not inside the output below the panel";
  };
  check_output("", [] { return true; }, c.maximised);
  if (HasFatalFailure()) return;
  if (!c.maximised) {
    EXPECT_EQ(w.size(), QSize(1280, 800));
    return;
  }
  EXPECT_EQ(frame, room) << "the maximised window does not fill the room below the panel";
  // Un-maximised through the window's state, as the button of Qt's decorations does it: weston
  // answers with the normal state and leaves the size to the window. Its frame stays below the
  // panel, as large as the room leaves.
  const CompositorRestores restores(w);
  w.showNormal();
  check_output("-unmaximised", [&] { return restores.shown(); }, false);
  EXPECT_EQ(w.size(), QSize(1280, 800).boundedTo(room.size().shrunkBy(w.frameMargins())));
}

INSTANTIATE_TEST_SUITE_P(Outputs, WindowOnWestonDesktop,
                         ::testing::Values(OutputCase{"1024x600", 1024, 600, true, true}, OutputCase{"1366x768", 1366, 768, true, true},
                                           OutputCase{"1920x1080", 1920, 1080, false, true},
                                           OutputCase{"1024x600_undecorated", 1024, 600, true, false},
                                           OutputCase{"1920x1080_undecorated", 1920, 1080, false, false}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holvane_ui_test
