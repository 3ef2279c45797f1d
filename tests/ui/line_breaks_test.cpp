// Where texts may break: the widest unbreakable run the layouts measure follows the text's real
// line-break opportunities.
#include "support.hpp"

#include <QFont>

#include <cmath>

#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/word_metrics.hpp"

namespace holvane_ui_test {
namespace {

using holvane_desktop::ui::widest_unbreakable;

QFont ui_font(int pixels) {
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(pixels);
  return font;
}

TEST_F(WindowTest, WidestUnbreakableRunIsFoundAtTheLineBreakOpportunities) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  const QFont font = ui_font(15);
  const struct {
    const char* text;
    const char* widest;  // its widest run
  } cases[] = {
      {"a wonderful day", "wonderful"},
      {"来自 Pixel 8 的 25 个文件未保存，因为它在这台电脑上的路径会过长。", "Pixel"},
      {"然后将摄像头对准这\u2060里。", "这\u2060里。"},
      {"Wi\u2011Fi at\u00A0home, ok", "at\u00A0home,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widest_unbreakable(QString::fromUtf8(c.text), font), widest_unbreakable(QString::fromUtf8(c.widest), font))
        << c.text;
  }
  // A single Chinese character is as narrow as a sentence of them can become.
  EXPECT_LE(widest_unbreakable(QStringLiteral("这台电脑"), font), 15);
  EXPECT_EQ(widest_unbreakable(QString(), font), 0);
}

}  // namespace
}  // namespace holvane_ui_test
