// QR images: sizes, quiet zone, finder pattern, fixed level M, and zbarimg reading them back.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <string>

#include "desktop/adapters/qr.hpp"

namespace holvane_ui_test {
namespace {

using holvane_desktop::adapters::qr::kDark;
using holvane_desktop::adapters::qr::kLight;
using holvane_desktop::adapters::qr::qr_image;

// Forces the alpha byte to 0xFF, so that comparing with an opaque colour constant rests on red,
// green and blue alone.
QRgb at(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000U; }

TEST(QrImage, SizesQuietZoneAndFinder) {
  const struct {
    std::string text;
    // Pixels per side at one pixel per module, with four light modules on each edge: version 1
    // gives 21 + 8 = 29, version 2 gives 25 + 8 = 33, version 40 gives 177 + 8 = 185.
    int side;
  } cases[] = {
      {"", 29},
      // Level M holds 14 bytes in version 1; 15 need version 2, even though level L would hold 17.
      {"abcdefghijklmn", 29},
      {"abcdefghijklmno", 33},
      {std::string(2331, 'a'), 185},
  };
  for (const auto& c : cases) {
    const QImage image = qr_image(c.text);
    ASSERT_EQ(image.format(), QImage::Format_RGB888);
    // Has to hold before the loops below, which use `side` as the bound for pixel coordinates. The
    // text length in the message tells which case failed.
    ASSERT_EQ(image.size(), QSize(c.side, c.side)) << c.text.size();
    const int n = c.side;
    for (int i = 0; i < n; ++i) {
      // `k` is the depth into the quiet zone and `i` runs along the edge. With n = 29 the
      // right-hand columns checked are 28 down to 25.
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(at(image, i, k), kLight);
        ASSERT_EQ(at(image, i, n - 1 - k), kLight);
        ASSERT_EQ(at(image, k, i), kLight);
        ASSERT_EQ(at(image, n - 1 - k, i), kLight);
      }
    }
    // The top-left finder: a dark 7 × 7 ring from (4, 4), light inside it, a dark 3 × 3 core.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(at(image, 4 + i, 4), kDark);
      EXPECT_EQ(at(image, 4, 4 + i), kDark);
      EXPECT_EQ(at(image, 10, 4 + i), kDark);
    }
    // (5, 5) is the first pixel inside the ring. The core spans 6 to 8 both ways, so (7, 7) is its
    // centre.
    EXPECT_EQ(at(image, 5, 5), kLight);
    EXPECT_EQ(at(image, 7, 7), kDark);
    // Every pixel is one of the two colours, in bytes red, green, blue.
    const uchar* first = image.constScanLine(0);
    // Pixel (0, 0) lies in the quiet zone, so these are the bytes of the light colour. Red and
    // blue differ by one, which is enough to show a swapped channel order.
    EXPECT_EQ(first[0], 0xE5);
    EXPECT_EQ(first[1], 0xEB);
    EXPECT_EQ(first[2], 0xE6);
  }
  EXPECT_EQ(qr_image("same text"), qr_image("same text"));
}

// One byte more than the largest case above. Level L would still hold it in version 40, so the
// throw also shows that the level is not lowered to make a text fit.
TEST(QrImage, TooLongTextPanics) { EXPECT_ANY_THROW(qr_image(std::string(2332, 'a'))); }

TEST(QrImage, ZbarimgReadsThePayloadAndTheStoreLink) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (zbarimg.isEmpty()) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps installs zbar-tools)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string texts[] = {
      "holvane://pair?v=1&h=192.168.1.20&p=42424&t=AbCdEfGh&f=0123456789abcdef",
      "https://play.google.com/store/apps/details?id=app.holvane",
  };
  for (const std::string& text : texts) {
    // Magnified by a whole number, nearest-neighbour, as the window shows it.
    const QImage image = qr_image(text);
    const QImage shown = image.scaled(image.size() * 6, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const QString file = dir.filePath(QStringLiteral("code.png"));
    ASSERT_TRUE(shown.save(file));
    QProcess process;
    // `--raw` prints the payload without the symbology prefix and `-q` drops the statistics, so
    // standard output can be compared with the text directly.
    process.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    // The limit is 20 seconds. The result is also false when the process could not start, which
    // ends the test before the exit code is read.
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    // `trimmed()` removes the line end that zbarimg adds, so a payload used here must not begin or
    // end with white space.
    EXPECT_EQ(process.readAllStandardOutput().trimmed().toStdString(), text);
  }
}

}  // namespace
}  // namespace holvane_ui_test

#include "support.hpp"

namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, PairingQrShowsMagnifiedPixelForPixel) {
  window->render(pairing_view());
  show();
  QQuickItem* view = item("pairing_qr");
  ASSERT_NE(view, nullptr);
  const QImage image = app().pairing_qr();
  const int factor = view->property("scale_factor").toInt();
  // A missing property reads as 0. The loops below would then run zero times and the test would
  // pass without comparing a pixel.
  ASSERT_GE(factor, 2);
  const QImage frame = grab();
  // The code is expected centred in its item: a 29-pixel image at factor 6 is 174 wide, so in an
  // item 200 wide it starts 13 from the left. Scene coordinates serve directly as frame pixels,
  // which needs a device pixel ratio of 1.
  const QPointF origin = view->mapToScene(QPointF((view->width() - image.width() * factor) / 2,
                                                  (view->height() - image.height() * factor) / 2));
  const int x0 = static_cast<int>(std::floor(origin.x())), y0 = static_cast<int>(std::floor(origin.y()));
  for (int y = 0; y < image.height() * factor; ++y) {
    for (int x = 0; x < image.width() * factor; ++x) {
      // Integer division maps each factor × factor block back to one source pixel: at factor 6,
      // frame offsets 0 to 5 all read image column 0.
      ASSERT_EQ(frame.pixel(x0 + x, y0 + y) | 0xFF000000U, image.pixel(x / factor, y / factor) | 0xFF000000U) << x << "," << y;
    }
  }
  // Read back from the window itself.
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // The skip comes after the pixel comparison, so that part is checked even where zbarimg is
  // absent.
  if (zbarimg.isEmpty()) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps installs zbar-tools)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(frame.save(dir.filePath(QStringLiteral("window.png"))));
  QProcess process;
  process.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), dir.filePath(QStringLiteral("window.png"))});
  ASSERT_TRUE(process.waitForFinished(20000));
  EXPECT_EQ(process.readAllStandardOutput().trimmed().toStdString(), pairing_view().pairing->qr_text);
}

}  // namespace
}  // namespace holvane_ui_test
