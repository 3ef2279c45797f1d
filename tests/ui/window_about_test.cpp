// The About window through the shell's window port: one instance however often it is opened, its
// own texts refreshed on a language change, its layout and Close.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "core/i18n/catalog.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/shell/main_window_port.hpp"
#include "support.hpp"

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
  // No element takes the focus on opening.
  EXPECT_TRUE(about->activeFocusItem() == nullptr || about->activeFocusItem() == about->contentItem());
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

}  // namespace
}  // namespace holvane_ui_test
