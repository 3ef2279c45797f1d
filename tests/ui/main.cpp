// The window tests run Qt Quick offscreen with the software renderer, and with a fontconfig
// setup that lists no font folder, so only the program's own fonts exist. With
// HOLVANE_UI_X11_CHILD set they draw on the X server named by DISPLAY instead, with
// HOLVANE_UI_WAYLAND_CHILD set on the Wayland display named by WAYLAND_DISPLAY; with
// HOLVANE_UI_DESKTOP_FONTS set they keep the desktop's fontconfig setup and its fonts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>

int main(int argc, char** argv) {
  // A test that needs a real X server or Wayland compositor runs itself again with one; that child
  // draws through xcb or wayland.
  const char* platform = std::getenv("HOLVANE_UI_X11_CHILD") != nullptr       ? "xcb"
                         : std::getenv("HOLVANE_UI_WAYLAND_CHILD") != nullptr ? "wayland"
                                                                              : "offscreen";
  setenv("QT_QPA_PLATFORM", platform, 1);
  setenv("QSG_RENDER_LOOP", "basic", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  QTemporaryDir fontconfig;
  if (!fontconfig.isValid()) return 1;
  const QString conf = fontconfig.filePath(QStringLiteral("fonts.conf"));
  {
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n<cachedir>" +
               fontconfig.filePath(QStringLiteral("cache")).toUtf8() + "</cachedir>\n</fontconfig>\n");
  }
  if (std::getenv("HOLVANE_UI_DESKTOP_FONTS") == nullptr) setenv("FONTCONFIG_FILE", conf.toLocal8Bit().constData(), 1);
  testing::InitGoogleTest(&argc, argv);
  int qt_argc = 1;
  char name[] = "ui_tests";
  char* qt_argv[] = {name, nullptr};
  QGuiApplication app(qt_argc, qt_argv);
  return RUN_ALL_TESTS();
}
