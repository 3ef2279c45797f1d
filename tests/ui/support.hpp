// The window fixture: the real MainWindow built as the shell builds it, with its callbacks
// recorded, and helpers to find items by objectName, grab the window and send pointer and key input.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/app.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/strings.hpp"

namespace holvane_ui_test {

using holvane_desktop::ui::App;
using holvane_desktop::ui::MainWindow;

inline void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The first item named `name` below `root` in the visual tree, depth first.
inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root == nullptr) return nullptr;
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) return child;
    if (QQuickItem* found = find_item(child, name)) return found;
  }
  return nullptr;
}
inline QQuickItem* find_item(QQuickItem* root, const char* name) { return find_item(root, QString::fromLatin1(name)); }
inline QQuickItem* find_item(QQuickWindow* window, const char* name) { return find_item(window->contentItem(), name); }

// The colour of the window's pixel at a point of `item` (item coordinates).
inline QRgb pixel(const QImage& frame, const QQuickItem* item, QPointF at) {
  const QPointF p = item->mapToScene(at);
  return frame.pixel(static_cast<int>(p.x()), static_cast<int>(p.y())) | 0xFF000000U;
}

inline int channel_distance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// `top` at 8-bit `alpha` over the opaque `under`.
inline QRgb blend(QRgb under, QRgb top, int alpha) {
  const auto mix = [&](int u, int t) { return (t * alpha + u * (255 - alpha) + 127) / 255; };
  return qRgb(mix(qRed(under), qRed(top)), mix(qGreen(under), qGreen(top)), mix(qBlue(under), qBlue(top)));
}

// Where screenshots for people go: the build folder under ctest, else the temporary folder.
inline QString output_dir() { return qEnvironmentVariable("HOLVANE_BUILD_DIR", QDir::tempPath()); }

inline QPoint scene_point(const QQuickItem* item, QPointF at) { return item->mapToScene(at).toPoint(); }

// The box around the pixels of `area` (window coordinates) that differ from `background`: the
// ink drawn there. Empty when there is none.
inline QRect ink(const QImage& frame, QRect area, QRgb background) {
  area &= frame.rect();
  QRect found;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (channel_distance(frame.pixel(x, y) | 0xFF000000U, background) > 40) found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}
inline QRect ink(const QImage& frame, const QQuickItem* item, QRgb background) {
  return ink(frame, QRectF(item->mapToScene({0, 0}), item->size()).toAlignedRect(), background);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MainWindow::create([this] {
      ++close_requests;
      return hide_on_close;
    });
    ASSERT_TRUE(made.has_value()) << made.error();
    window = std::move(*made);
    record_callbacks();
  }

  // The window goes with the test, and whatever it let go of is freed before the next one.
  void TearDown() override {
    components.clear();
    window.reset();
    settle();
  }

  void show() {
    window->window().show();
    window->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->window()));
    settle();
  }

  QImage grab() {
    settle();
    return window->window().grabWindow();
  }

  QQuickItem* item(const char* name) { return find_item(&window->window(), name); }

  App& app() { return window->app(); }

  // Loads a QML snippet in the window's engine (the module's types resolve as in Main.qml) and
  // places its root item in the window's content.
  QQuickItem* load(const QByteArray& qml) {
    auto component = std::make_unique<QQmlComponent>(&window->engine());
    component->setData("import QtQuick\n" + qml, QUrl(QStringLiteral("qrc:/Holvane/Ui/TestSnippet.qml")));
    QObject* object = component->create();
    EXPECT_NE(object, nullptr) << component->errorString().toStdString();
    auto* loaded = qobject_cast<QQuickItem*>(object);
    if (loaded == nullptr) return nullptr;
    loaded->setParent(window->window().contentItem());
    loaded->setParentItem(window->window().contentItem());
    components.push_back(std::move(component));
    settle();
    return loaded;
  }

  // How many of the recorded callbacks are `name`, whatever their text.
  size_t raised(std::string_view name) const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call == name || (call.starts_with(name) && call.size() > name.size() && call[name.size()] == ':');
    }));
  }

  std::unique_ptr<MainWindow> window;
  std::vector<std::unique_ptr<QQmlComponent>> components;
  // The callbacks the window raised, in order: the name, then ":" and the text for those with one.
  std::vector<std::string> calls;
  int close_requests = 0;
  bool hide_on_close = true;

 private:
  // The shell's handlers are tested through the shell (shell_window_test.cpp); here each callback
  // of App's table only leaves its name.
  void record_callbacks() {
    App& a = app();
#define HOLVANE_RECORD_PLAIN(name) a.on_##name([this] { calls.emplace_back(#name); });
#define HOLVANE_RECORD_TEXT(name) \
  a.on_##name([this](const QString& value) { calls.push_back(std::string(#name) + ":" + value.toStdString()); });
    HOLVANE_APP_CALLBACKS(HOLVANE_RECORD_PLAIN, HOLVANE_RECORD_TEXT)
#undef HOLVANE_RECORD_PLAIN
#undef HOLVANE_RECORD_TEXT
  }
};

}  // namespace holvane_ui_test

namespace holvane_ui_test {

// A view of the pairing screen with English texts.
inline holvane_core::app::ViewModel pairing_view() {
  holvane_core::app::ViewModel view;
  view.product_name = "Holvane";
  view.pairing_title = "Pair your phone";
  view.pairing_instruction = "Open Holvane on your Android phone, tap Scan QR code and point the camera here.";
  view.network = {"Home", "Wi\u2011Fi network: Home"};
  holvane_core::app::PairingView pairing;
  pairing.qr_text = "holvane://pair?v=1&h=192.168.1.20&p=42424&t=AbCdEfGh&f=0123456789abcdef";
  pairing.countdown = "New code in 0:42";
  pairing.network_hint = "Your phone must be on Home too.";
  pairing.copy_label = "Copy code";
  pairing.this_computer = "This computer: 01AB-23CD";
  pairing.life = 0.7F;
  pairing.has_devices = true;
  view.pairing = pairing;
  view.language_name = "English";
  view.language_label = "Language: English";
  return view;
}

}  // namespace holvane_ui_test
