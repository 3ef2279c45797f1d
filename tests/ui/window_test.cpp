#include "support.hpp"

#include <QMetaMethod>
#include <QSignalSpy>

#include <cmath>


namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, FreshWindowIsEmptyBackgroundOfMinimumSize) {
  show();
  QQuickWindow& w = window->window();
  EXPECT_EQ(w.minimumSize(), QSize(720, 480));
  EXPECT_EQ(w.size(), QSize(1280, 800));
  const QImage frame = grab();
  for (int y = 0; y < frame.height(); y += 37) {
    for (int x = 0; x < frame.width(); x += 41) {
      ASSERT_EQ(frame.pixel(x, y) | 0xFF000000U, 0xFF141816U) << x << "," << y;
    }
  }
  EXPECT_EQ(item("pairing_screen"), nullptr);
  EXPECT_EQ(item("devices_screen"), nullptr);
  app().set_product_name(QStringLiteral("Holvane"));
  EXPECT_EQ(w.title(), QStringLiteral("Holvane"));
  app().set_product_name(QStringLiteral("Other"));
  EXPECT_EQ(w.title(), QStringLiteral("Other"));
}

// The window's own close filter, with the answer the shell gives.
TEST_F(WindowTest, CloseRequestHidesOrKeepsTheWindow) {
  show();
  hide_on_close = false;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(window->window().isVisible());
  hide_on_close = true;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 2);
  EXPECT_FALSE(window->window().isVisible());
  window->window().show();
  EXPECT_TRUE(window->window().isVisible());
}

// The fixture records every callback App has, each under its own name and with its text.
TEST_F(WindowTest, EveryCallbackOfAppIsRecorded) {
  const QMetaObject* meta = app().metaObject();
  size_t callbacks = 0;
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() != QMetaMethod::Method) continue;
    ++callbacks;
    const std::string name = method.name().toStdString();
    const bool with_text = method.parameterCount() == 1;
    ASSERT_TRUE(with_text ? method.invoke(&app(), Q_ARG(QString, QStringLiteral("x"))) : method.invoke(&app())) << name;
    ASSERT_EQ(calls.size(), callbacks) << name << " was not recorded";
    EXPECT_EQ(calls.back(), with_text ? name + ":x" : name);
  }
  EXPECT_GT(callbacks, 0U);
}

// The fit on screens as the toolkit reports them: each device rectangle of the screen, its
// available area and the window manager's frame rounded to logical pixels as the toolkit rounds
// them, and the window the fit asks for mapped back to device pixels the same way.
TEST(WindowFit, TheFrameInDevicePixelsLiesInsideTheAvailableAreaAtEveryScale) {
  using holvane_desktop::ui::fit_window;
  struct Panels {
    const char* name;
    QMargins taken;  // device pixels of the screen that panels take, at each edge
  };
  const QSize preferred(1280, 800);
  const QSize minimum(720, 480);
  const QSize screens[] = {{1024, 600}, {1366, 768}, {1920, 1080}, {2560, 1600}, {3840, 2160}, {640, 400}};
  const qreal scales[] = {1, 1.25, 1.5, 1.75, 2};
  // None yet (before the first showing), and window managers' frames of a few shapes.
  const QMargins frames[] = {{0, 0, 0, 0}, {1, 21, 1, 4}, {5, 37, 5, 5}, {4, 28, 4, 4}};
  const Panels panel_sets[] = {{"none", {}}, {"top", {0, 25, 0, 0}}, {"bottom and left", {47, 0, 0, 31}}};
  // The primary screen, and a second one to its right.
  const QPoint origins[] = {{0, 0}, {1920, 0}};
  const auto logical_point = [](QPoint device, QPoint origin, qreal scale) { return origin + (device - origin) * (1 / scale); };
  const auto device_point = [](QPoint logical, QPoint origin, qreal scale) { return origin + (logical - origin) * scale; };
  for (const QSize screen : screens) {
    for (const qreal scale : scales) {
      for (const QMargins frame : frames) {
        for (const Panels& panels : panel_sets) {
          for (const QPoint origin : origins) {
            const QRect device_area = QRect(origin, screen).marginsRemoved(panels.taken);
            const QRect area(logical_point(device_area.topLeft(), origin, scale), device_area.size() * (1 / scale));
            const QMargins logical_frame(qRound(frame.left() / scale), qRound(frame.top() / scale), qRound(frame.right() / scale),
                                         qRound(frame.bottom() / scale));
            SCOPED_TRACE(::testing::Message() << screen.width() << "x" << screen.height() << " at " << scale << " from " << origin.x()
                                              << ", frame " << frame.left() << " " << frame.top() << " " << frame.right() << " "
                                              << frame.bottom() << ", panels " << panels.name);
            const auto fit = fit_window({.area = area, .origin = origin, .scale = scale, .frame = logical_frame, .preferred = preferred, .minimum = minimum});
            EXPECT_FALSE(fit.maximised);
            const QRect window(device_point(fit.position, origin, scale), fit.size * scale);
            const QRect device_frame = window.marginsAdded(frame);
            const QSize room = device_area.size().shrunkBy(frame);
            const auto axis = [&](int area_start, int area_length, int frame_start, int frame_length, int room_length, int size,
                                  int want, int least, const char* which) {
              SCOPED_TRACE(which);
              if (room_length < qRound(least * scale)) {
                // Not even the minimum fits: the frame starts where the area does.
                EXPECT_EQ(size, least);
                EXPECT_GE(frame_start, area_start);
                EXPECT_LE(frame_start, area_start + scale + 2);
                return;
              }
              EXPECT_GE(frame_start, area_start) << "the frame starts before the area";
              EXPECT_LE(frame_start + frame_length, area_start + area_length) << "the frame ends after the area";
              const int before = frame_start - area_start;
              const int after = area_start + area_length - frame_start - frame_length;
              if (qRound(want * scale) <= room_length - 4) {
                EXPECT_EQ(size, want);
              } else {
                // As large as the rounding leaves room for.
                EXPECT_LE(before + after, 2 * scale + 3);
              }
              EXPECT_LE(std::abs(before - after), 2 * scale + 1) << "not centred";
            };
            axis(device_area.left(), device_area.width(), device_frame.left(), device_frame.width(), room.width(), fit.size.width(),
                 preferred.width(), minimum.width(), "across");
            axis(device_area.top(), device_area.height(), device_frame.top(), device_frame.height(), room.height(), fit.size.height(),
                 preferred.height(), minimum.height(), "down");
          }
        }
      }
    }
  }
}

// Where the area is the whole output, the compositor's panels included, a window that would not
// fit at its preferred size is left to the compositor, maximised, and one that fits keeps it.
TEST(WindowFit, IsMaximisedWhereTheAreaMayHidePanelsAndThePreferredSizeDoesNotFit) {
  using holvane_desktop::ui::fit_window;
  struct Case {
    QSize output;
    QMargins frame;
    bool maximised;
  };
  const Case cases[] = {
      {{1024, 600}, {}, true},
      {{1366, 768}, {}, true},
      {{1920, 1080}, {}, false},
      {{1280, 800}, {}, false},
      {{1280, 800}, {0, 30, 0, 0}, true},  // fits until its decorations are known
      {{1920, 1080}, {5, 35, 5, 5}, false},
      {{640, 400}, {}, false},  // not even the minimum fits: kept at the minimum from the corner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.output.width() << "x" << c.output.height() << " frame top " << c.frame.top());
    const auto fit = fit_window({.area = QRect(QPoint(), c.output), .scale = 1, .frame = c.frame, .preferred = QSize(1280, 800),
                                 .minimum = QSize(720, 480), .area_excludes_panels = false});
    EXPECT_EQ(fit.maximised, c.maximised);
  }
}

}  // namespace
}  // namespace holvane_ui_test
