// Where texts may break: the widest unbreakable run the layouts measure follows the text's real
// line-break opportunities, and the Chinese texts keep their two-character words on one line.
#include "support.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/i18n/catalog.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/word_metrics.hpp"

namespace holvane_ui_test {
namespace {

namespace i18n = holvane_core::i18n;
using holvane_desktop::ui::widest_unbreakable;

QFont ui_font(int pixels) {
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(pixels);
  return font;
}

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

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

// Each two-character word of the Chinese texts, at every width from the narrowest to one line.
TEST_F(WindowTest, ChineseTextsNeverBreakInsideTheirTwoCharacterWords) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  const QFont font = ui_font(15);
  const QString words[] = {QStringLiteral("这里"), QStringLiteral("下载"), QStringLiteral("重新"), QStringLiteral("应用")};
  size_t found = 0;
  for (const std::string_view entry : i18n::catalog(i18n::Lang::ZhHans)) {
    const QString text = utf8(entry);
    // Where a line must not start: after the first of a word's two characters, up to the second,
    // including whatever invisible joiner stands there.
    std::vector<std::pair<qsizetype, qsizetype>> inside;
    for (const QString& word : words) {
      for (qsizetype at = 0; at + 1 < text.size(); ++at) {
        if (text[at] != word[0]) continue;
        qsizetype next = at + 1;
        while (next < text.size() && text[next].category() == QChar::Other_Format) ++next;
        if (next < text.size() && text[next] == word[1]) inside.emplace_back(at + 1, next);
      }
    }
    if (inside.empty()) continue;
    found += inside.size();
    const int full = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
    std::vector<int> splitting;  // the widths that split a word
    for (int width = widest_unbreakable(text, font); width <= full; ++width) {
      QTextLayout layout(text, font);
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        const auto starts_inside = [&](const auto& word) { return line.textStart() >= word.first && line.textStart() <= word.second; };
        if (std::ranges::any_of(inside, starts_inside)) splitting.push_back(width);
      }
      layout.endLayout();
    }
    EXPECT_TRUE(splitting.empty()) << splitting.size() << " widths split a word, from " << (splitting.empty() ? 0 : splitting.front()) << " px: " << entry;
  }
  EXPECT_GE(found, 10U);
}

}  // namespace
}  // namespace holvane_ui_test
