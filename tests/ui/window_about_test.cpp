// The About window through the shell's window port: one instance however often it is opened, a
// dialog of the main window with Close focused, its own texts refreshed on a language change, its
// layout and Close.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/i18n/catalog.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/shell/main_window_port.hpp"
#include "support.hpp"
#include "support/child_process.hpp"
#include "support/xvfb.hpp"

namespace holvane_ui_test {
namespace {

namespace i18n = holvane_core::i18n;
namespace shell = holvane_desktop::shell;

QString text_of(i18n::Lang lang, size_t entry) {
  const std::string_view t = i18n::catalog(lang)[entry];
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

// The About windows that exist: top-level windows with a version line.
std::vector<QQuickWindow*> about_windows() {
  std::vector<QQuickWindow*> out;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick != nullptr && quick->property("version_text").isValid()) out.push_back(quick);
  }
  return out;
}

// The main window: the top-level window that is not an About window.
QWindow* main_window() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (qobject_cast<QQuickWindow*>(w) != nullptr && !w->property("version_text").isValid()) return w;
  }
  return nullptr;
}

class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::make_main_window();
    ASSERT_TRUE(made.has_value()) << made.error();
    port = std::move(*made);
    port->set_texts(i18n::Lang::En);
  }
  void TearDown() override {
    port.reset();
    settle();
  }

  QQuickWindow* open() {
    EXPECT_TRUE(port->show_about(i18n::Lang::En).has_value());
    settle();
    const auto found = about_windows();
    EXPECT_EQ(found.size(), 1U);
    return found.empty() ? nullptr : found.front();
  }

  std::shared_ptr<shell::Window> port;
};

TEST_F(AboutTest, OneWindowShownAgainOnEveryRequestAndHiddenByClose) {
  EXPECT_TRUE(about_windows().empty());  // not made before the first request
  QQuickWindow* about = open();
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(open(), about);
  EXPECT_EQ(about->title(), QStringLiteral("About Holvane"));
  EXPECT_EQ(about->property("version_text").toString(), QStringLiteral("Version 0.1.0"));
  EXPECT_EQ(about->color(), QColor(0x14, 0x18, 0x16));
  QQuickItem* close = find_item(about->contentItem(), "close_button");
  ASSERT_NE(close, nullptr);
  // A dialog of the main window.
  ASSERT_NE(main_window(), nullptr);
  EXPECT_EQ(about->transientParent(), main_window());
  EXPECT_EQ(about->type(), Qt::Dialog);
  // Close has the focus on every opening: Return and Space close at once.
  EXPECT_EQ(about->activeFocusItem(), close);
  EXPECT_TRUE(find_item(close, "focus_ring")->isVisible());
  QTest::keyClick(about, Qt::Key_Return);
  settle();
  EXPECT_FALSE(about->isVisible());
  EXPECT_EQ(open(), about);
  EXPECT_EQ(about->activeFocusItem(), close);
  QTest::keyClick(about, Qt::Key_Space);
  settle();
  EXPECT_FALSE(about->isVisible());
  EXPECT_EQ(open(), about);
  QTest::mouseClick(about, Qt::LeftButton, {}, close->mapToScene(QPointF(close->width() / 2, 20)).toPoint());
  settle();
  EXPECT_FALSE(about->isVisible());
  EXPECT_EQ(open(), about);
  EXPECT_TRUE(about->isVisible());
  // The shell hides it at shutdown.
  port->hide_about();
  EXPECT_FALSE(about->isVisible());
}

TEST_F(AboutTest, LanguageChangeRefreshesItsOwnTextsShownOrHidden) {
  QQuickWindow* about = open();
  ASSERT_NE(about, nullptr);
  QQuickItem* product = find_item(about->contentItem(), "product");
  QQuickItem* blurb = find_item(about->contentItem(), "blurb");
  QQuickItem* close = find_item(about->contentItem(), "close_button");
  EXPECT_EQ(blurb->property("text").toString(), text_of(i18n::Lang::En, i18n::entry::about_blurb));
  for (const bool shown : {true, false}) {
    const i18n::Lang lang = shown ? i18n::Lang::De : i18n::Lang::Ru;
    if (!shown) port->hide_about();
    port->set_texts(lang);
    settle();
    EXPECT_EQ(about->title(), text_of(lang, i18n::entry::about_title)) << shown;
    EXPECT_EQ(blurb->property("text").toString(), text_of(lang, i18n::entry::about_blurb)) << shown;
    EXPECT_EQ(close->property("text").toString(), text_of(lang, i18n::entry::close_label)) << shown;
    EXPECT_EQ(about->property("version_text").toString(), text_of(lang, i18n::entry::version).replace(QStringLiteral("{version}"), QStringLiteral("0.1.0")))
        << shown;
    EXPECT_EQ(product->property("text").toString(), QStringLiteral("Holvane")) << shown;
    EXPECT_EQ(about->isVisible(), shown);
  }
  // Opening again shows the same window in the current language.
  EXPECT_EQ(open(), about);
  EXPECT_EQ(about->title(), text_of(i18n::Lang::Ru, i18n::entry::about_title));
}

TEST_F(AboutTest, RowsFillTheWidthAndCloseIsCentred) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  QQuickWindow* about = open();
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_EQ(about->width(), 440);
  QQuickItem* rows = find_item(about->contentItem(), "rows");
  QQuickItem* close = find_item(about->contentItem(), "close_button");
  QQuickItem* button_row = find_item(about->contentItem(), "button_row");
  // Packed from the top: 24 px, the rows 12 apart, the 48 px button row last.
  qreal y = 24;
  for (QQuickItem* row : rows->childItems()) {
    EXPECT_EQ(row->mapToScene(QPointF(0, 0)), QPointF(24, y)) << row->objectName().toStdString();
    EXPECT_EQ(row->width(), 392) << row->objectName().toStdString();
    y += row->height() + 12;
  }
  EXPECT_EQ(button_row->height(), 48);
  EXPECT_EQ(about->minimumHeight(), static_cast<int>(y - 12 + 24));
  EXPECT_EQ(about->height(), about->minimumHeight());
  EXPECT_EQ(close->width(), close->implicitWidth());
  EXPECT_EQ(close->mapToScene(QPointF(0, 0)), QPointF(24 + (392 - close->width()) / 2, button_row->mapToScene(QPointF(0, 8)).y()));
  // The minimum width is the widest one-line row with the paddings.
  const qreal widest = std::max({std::ceil(find_item(about->contentItem(), "product")->implicitWidth()),
                                 std::ceil(find_item(about->contentItem(), "version")->implicitWidth()), close->implicitWidth()});
  EXPECT_EQ(about->minimumWidth(), static_cast<int>(48 + widest));
  // Wider: the rows widen, Close keeps its width, centred; taller: the space stays below.
  about->resize(700, about->height() + 100);
  settle();
  EXPECT_EQ(rows->width(), 652);
  EXPECT_EQ(close->mapToScene(QPointF(0, 0)).x(), 24 + (652 - close->width()) / 2);
  EXPECT_EQ(rows->mapToScene(QPointF(0, 0)).y(), 24);
  // What assistive technology sees: three texts and the button.
  std::vector<std::pair<QAccessible::Role, QString>> seen;
  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(about);
  for (int i = 0; i < top->childCount(); ++i) seen.emplace_back(top->child(i)->role(), top->child(i)->text(QAccessible::Name));
  const std::vector<std::pair<QAccessible::Role, QString>> expected{
      {QAccessible::StaticText, QStringLiteral("Holvane")},
      {QAccessible::StaticText, QStringLiteral("Version 0.1.0")},
      {QAccessible::StaticText, text_of(i18n::Lang::En, i18n::entry::about_blurb)},
      {QAccessible::Button, QStringLiteral("Close")}};
  EXPECT_EQ(seen, expected);
  about->resize(440, about->minimumHeight());
  settle();
  ASSERT_TRUE(about->grabWindow().save(output_dir() + QStringLiteral("/ui-about.png")));
  port->set_texts(i18n::Lang::Hi);
  settle();
  ASSERT_TRUE(about->grabWindow().save(output_dir() + QStringLiteral("/ui-about-hi.png")));
}

constexpr const char* kX11Child = "HOLVANE_UI_X11_CHILD";

// The 32-bit values of the X property `name` on `window`; empty when it is not set.
std::vector<uint32_t> x_property(xcb_connection_t* c, xcb_window_t window, const char* name) {
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  if (atom == nullptr) return {};
  const xcb_atom_t id = atom->atom;
  free(atom);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, id, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
  if (reply == nullptr) return {};
  std::vector<uint32_t> values;
  if (reply->format == 32) {
    const auto* at = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    values.assign(at, at + xcb_get_property_value_length(reply) / 4);
  }
  free(reply);
  return values;
}

// On a real X server the window manager learns that About belongs to the main window: it is
// transient for it and typed as a dialog, so it is placed over the main window, not in a corner.
TEST_F(AboutTest, OnX11AboutIsTransientForTheMainWindow) {
  if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
    GTEST_SKIP() << "needs Xvfb (scripts/install-deps installs xvfb)";
  }
  if (qEnvironmentVariableIsSet(kX11Child)) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(port->show().has_value());
    QWindow* main = main_window();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    QQuickWindow* about = open();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* c = x11->connection();
    EXPECT_EQ(x_property(c, static_cast<xcb_window_t>(about->winId()), "WM_TRANSIENT_FOR"),
              std::vector<uint32_t>{static_cast<uint32_t>(main->winId())});
    const std::vector<uint32_t> types = x_property(c, static_cast<xcb_window_t>(about->winId()), "_NET_WM_WINDOW_TYPE");
    const char* dialog = "_NET_WM_WINDOW_TYPE_DIALOG";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(dialog)), dialog), nullptr);
    ASSERT_NE(atom, nullptr);
    const xcb_atom_t dialog_type = atom->atom;
    free(atom);
    EXPECT_NE(std::find(types.begin(), types.end(), dialog_type), types.end());
    return;
  }
  test_support::Xvfb x({.screen = "1280x800x24"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const test_support::ChildRun run = test_support::run_test_in_child({{"DISPLAY", x.display()}, {kX11Child, "1"}}, std::chrono::seconds(60));
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(*run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace holvane_ui_test
