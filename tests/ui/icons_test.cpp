// The icon set drawn as tinted masks.
#include "support.hpp"

#include <QFile>

#include "desktop/ui/icons.hpp"

namespace holvane_ui_test {
namespace {

using holvane_desktop::ui::icon_image;

constexpr const char* kIcons[] = {"wifi",    "globe",  "chevron-down", "info",         "monitor",      "check",
                                  "search",  "close",  "search-off",   "chevron-left", "refresh",      "warning",
                                  "download", "pause-circle", "check-circle", "wifi-off", "tablet", "phone",
                                  "trash",   "folder", "folder-plus",  "plus"};

int coverage(const QImage& image) {
  int sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y));
  }
  return sum;
}

TEST(Icons, EveryIconDrawsInItsTintOnly) {
  const QColor tint(0x9D, 0xCF, 0xB4);
  for (const char* name : kIcons) {
    QFile file(QStringLiteral(":/Holvane/Ui/icons/%1.svg").arg(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    const QByteArray svg = file.readAll();
    EXPECT_TRUE(svg.startsWith("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000000\""));
    EXPECT_TRUE(svg.endsWith("</svg>\n"));
    const QImage image = icon_image(QString::fromLatin1(name), QSize(24, 24), tint).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(24, 24)) << name;
    EXPECT_GT(coverage(image), 255 * 20) << name;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        const QRgb p = image.pixel(x, y);
        if (qAlpha(p) < 128) continue;  // unpremultiplied edges lose precision
        ASSERT_LE(channel_distance(p | 0xFF000000U, tint.rgb()), 3) << name << " " << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(icon_image(QStringLiteral("nonexistent"), QSize(24, 24), tint).isNull());
  EXPECT_TRUE(icon_image(QStringLiteral("../plus"), QSize(24, 24), tint).isNull());
}

TEST(Icons, StrokesScaleAndDotsShowAsDots) {
  const QColor black(Qt::black);
  // The plus at 48: its vertical stroke is 4 wide around x 24, from y 10 to 38.
  const QImage plus = icon_image(QStringLiteral("plus"), QSize(48, 48), black);
  EXPECT_EQ(qAlpha(plus.pixel(23, 16)), 255);
  EXPECT_EQ(qAlpha(plus.pixel(25, 16)), 255);
  EXPECT_EQ(qAlpha(plus.pixel(28, 16)), 0);
  EXPECT_EQ(qAlpha(plus.pixel(24, 4)), 0);
  // The info dot (M12 8h.01, round caps) is a disc as wide as the stroke.
  const QImage info = icon_image(QStringLiteral("info"), QSize(48, 48), black);
  EXPECT_GT(qAlpha(info.pixel(24, 16)), 200);
  EXPECT_GT(qAlpha(info.pixel(22, 16)), 100);
  EXPECT_EQ(qAlpha(info.pixel(24, 19)), 0);
  // The check is drawn a tenth wider than a plain stroke would be.
  const QImage check = icon_image(QStringLiteral("check"), QSize(240, 240), black);
  int run = 0;
  for (int y = 0; y < 240; ++y) run += qAlpha(check.pixel(100, y)) > 127 ? 1 : 0;
  EXPECT_NEAR(run, 22 * std::sqrt(2.0), 4);
}

TEST_F(WindowTest, IconButtonShowsItsIconTinted) {
  show();
  QQuickItem* snippet = load(R"(
import Holvane.Ui
Item {
    width: 200
    height: 200
    IconButton { objectName: "button"; x: 40; y: 40; icon: "plus"; icon_color: "#E5EBE6" }
})");
  ASSERT_NE(snippet, nullptr);
  QQuickItem* button = find_item(snippet, "button");
  const QImage frame = grab();
  // The plus's centre (24, 24 of the button) is the tint; its corners the window.
  EXPECT_LE(channel_distance(pixel(frame, button, QPointF(24, 24)), 0xFFE5EBE6), 2);
  EXPECT_LE(channel_distance(pixel(frame, button, QPointF(15, 15)), 0xFF141816), 1);
}

}  // namespace
}  // namespace holvane_ui_test
