// The built-in fonts: the subsets cover the Chinese and Hindi texts, and with no system font at
// all (the tests' fontconfig lists no folder) those texts lay out with the built-in faces.
#include "support.hpp"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QResource>
#include <QTextLayout>

#include <set>

#include <unicode/uchar.h>

#include "base/log.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/languages.hpp"
#include "desktop/adapters/fonts.hpp"

namespace holvane_ui_test {
namespace {

namespace i18n = holvane_core::i18n;

// Joins every catalogue entry and the language's own name with nothing between them. Callers only
// collect the characters of the result, so the lost boundaries do not matter.
QString all_texts(i18n::Lang lang) {
  QString text;
  for (const std::string_view entry : i18n::catalog(lang)) text += QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
  const std::string_view name = i18n::native_name(lang);
  return text + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Loads a face straight from the resource bytes, past the font database, so no fallback can hide a
// gap in it. A wrong file name gives no bytes and so an invalid font, which callers must test with
// isValid(). The size of 16 has no bearing on validity or coverage.
QRawFont raw_font(const char* file) {
  const QResource resource(QStringLiteral(":/fonts/") + QString::fromLatin1(file));
  return QRawFont(QByteArray(reinterpret_cast<const char*>(resource.data()), static_cast<qsizetype>(resource.size())), 16);
}

// Invisible format characters such as the word joiner: the shaper drops them, they need no glyph.
bool is_default_ignorable(char32_t ch) { return u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0; }

// Every character of the Chinese and Hindi texts but the default-ignorable ones has a glyph in
// Roboto or in the subset, in both weights; the subsets carry their scripts and no Latin letters.
TEST(BundledFonts, SubsetsCoverTheCatalogueTexts) {
  const struct {
    i18n::Lang lang;
    const char* subsets[2];
    char32_t script;  // a character the subset must carry
  } cases[] = {
      {i18n::Lang::ZhHans, {"NotoSansSC-Regular.subset.otf", "NotoSansSC-Medium.subset.otf"}, U'\u914D'},
      {i18n::Lang::Hi, {"NotoSansDevanagari-Regular.subset.ttf", "NotoSansDevanagari-Medium.subset.ttf"}, U'\u0939'},
  };
  // Same order as `subsets` above: index 0 is the regular face and 1 the medium one, so one
  // `weight` index picks a matching pair.
  const char* roboto[] = {"Roboto-Regular.ttf", "Roboto-Medium.ttf"};
  for (const auto& c : cases) {
    std::set<char32_t> needed;
    // UCS-4 rather than UTF-16, so a character outside the basic plane counts once and not as two
    // surrogates.
    for (const char32_t ch : all_texts(c.lang).toUcs4()) {
      // Control characters below 0x20, such as a line break, are left out because they have no
      // glyph to look for.
      if (ch >= 0x20 && !is_default_ignorable(ch)) needed.insert(ch);
    }
    // The probe character must occur in the texts themselves; this also stops the test from
    // passing on an empty set.
    ASSERT_TRUE(needed.contains(c.script));
    for (int weight = 0; weight < 2; ++weight) {
      const QRawFont subset = raw_font(c.subsets[weight]);
      const QRawFont latin = raw_font(roboto[weight]);
      ASSERT_TRUE(subset.isValid() && latin.isValid()) << c.subsets[weight];
      for (const char32_t ch : needed) {
        EXPECT_TRUE(subset.supportsCharacter(ch) || latin.supportsCharacter(ch)) << c.subsets[weight] << " U+" << std::hex << uint32_t(ch);
      }
      EXPECT_TRUE(subset.supportsCharacter(c.script)) << c.subsets[weight];
      // Only 'A' is probed. A subset with Latin letters could compete with Roboto for the Latin
      // parts of a text.
      EXPECT_FALSE(subset.supportsCharacter(U'A')) << c.subsets[weight];
    }
  }
}

// Lays the text out with Roboto requested and returns the families that really supplied glyphs,
// fallback faces included. An empty text gives an empty set. Style names are added to `styles`
// without clearing it, so a caller that reuses the set has to clear it between calls.
std::set<QString> families_laid_out(const QString& text, QFont::Weight weight, std::set<QString>* styles = nullptr) {
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(15);
  font.setWeight(weight);
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  std::set<QString> families;
  // A glyph run holds glyphs of a single face, so a text that mixes scripts yields a run for
  // Roboto and another for the fallback face.
  for (const QGlyphRun& run : layout.glyphRuns()) {
    families.insert(run.rawFont().familyName());
    if (styles != nullptr) styles->insert(run.rawFont().styleName());
    // Glyph index 0 is the font's missing-glyph box. EXPECT is needed here, since the ASSERT
    // macros cannot be used in a function that returns a value.
    for (const quint32 glyph : run.glyphIndexes()) EXPECT_NE(glyph, 0U) << "a missing glyph in " << text.toStdString();
  }
  return families;
}

// The four log lines appear only on the first installation in a process, as the second block
// shows. No earlier test in the same process may therefore have called install_bundled_fonts().
TEST_F(WindowTest, BundledFontsRegisterOnceAndServeChineseAndHindi) {
  {
    holvane_base::log::ScopedCapture capture;
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    const auto lines = capture.with_message("registered a bundled font");
    // An ASSERT, because the loop below indexes `lines` up to 3 and would read past the end of a
    // shorter list.
    ASSERT_EQ(lines.size(), 4U);
    const char* files[] = {"NotoSansSC-Regular.subset.otf", "NotoSansSC-Medium.subset.otf",
                           "NotoSansDevanagari-Regular.subset.ttf", "NotoSansDevanagari-Medium.subset.ttf"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].level, holvane_base::log::Level::Debug);
      EXPECT_EQ(lines[i].target, "holvane_desktop::adapters::fonts");
      EXPECT_EQ(lines[i].field("font"), files[i]);
      EXPECT_EQ(lines[i].field("fonts"), "1");
    }
    EXPECT_TRUE(capture.with_message("a bundled font could not be registered").empty());
  }
  {
    holvane_base::log::ScopedCapture capture;
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    // The second call must log nothing at all, neither a registration nor a failure.
    EXPECT_TRUE(capture.events().empty());
  }
  const QStringList families = QFontDatabase::families();
  EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans SC")));
  EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans Devanagari")));
  // Every Chinese and Hindi text lays out with no missing glyph, from Roboto and the subsets only.
  for (const auto& [lang, family] : {std::pair{i18n::Lang::ZhHans, QStringLiteral("Noto Sans SC")},
                                     std::pair{i18n::Lang::Hi, QStringLiteral("Noto Sans Devanagari")}}) {
    for (const std::string_view entry : i18n::catalog(lang)) {
      const QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
      // The whole catalogue is tried in the normal weight only; the loop further down samples both
      // weights with one text for each script.
      for (const QString& used : families_laid_out(text, QFont::Normal)) {
        EXPECT_TRUE(used == QStringLiteral("Roboto") || used == family) << used.toStdString() << " in " << entry;
      }
    }
  }
  for (const QFont::Weight weight : {QFont::Normal, QFont::Medium}) {
    std::set<QString> styles;
    const QString zh = QString::fromUtf8(i18n::catalog(i18n::Lang::ZhHans)[i18n::entry::pairing_title].data());
    // The set must match exactly, so the title has to consist of characters drawn by the Chinese
    // face. A Latin letter in it would add Roboto and fail the comparison.
    EXPECT_EQ(families_laid_out(zh, weight, &styles), std::set<QString>{QStringLiteral("Noto Sans SC")});
    // The style name proves that weight 500 picks the real Medium face instead of falling back to
    // the Regular one.
    EXPECT_EQ(styles, std::set<QString>{weight == QFont::Medium ? QStringLiteral("Medium") : QStringLiteral("Regular")});
    // Drops the Chinese result, so that the next check sees the Hindi styles alone.
    styles.clear();
    const QString hi = QString::fromUtf8(i18n::native_name(i18n::Lang::Hi).data());
    EXPECT_EQ(families_laid_out(hi, weight, &styles), std::set<QString>{QStringLiteral("Noto Sans Devanagari")});
    EXPECT_EQ(styles, std::set<QString>{weight == QFont::Medium ? QStringLiteral("Medium") : QStringLiteral("Regular")});
  }
}

// The default-ignorable characters of the catalogues draw nothing and take no room: between two
// Han characters, in both weights, the text looks as it does without them (no box, no gap).
TEST_F(WindowTest, DefaultIgnorableCharactersOfTheCataloguesDrawNothing) {
  // Called here as well, so that this test does not depend on the one above having run.
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  std::set<char32_t> ignorable;
  for (const i18n::Lang lang : {i18n::Lang::ZhHans, i18n::Lang::Hi}) {
    for (const char32_t ch : all_texts(lang).toUcs4()) {
      if (is_default_ignorable(ch)) ignorable.insert(ch);
    }
  }
  // The word joiner has to be among the characters found; with an empty set the loop below would
  // check nothing.
  ASSERT_TRUE(ignorable.contains(U'\u2060'));
  // Draws white on black at a fixed baseline, so two results can be compared pixel by pixel. Two
  // Han characters at 22 px take about 44 px from x 4 and end near x 48 of 80, which leaves room
  // for a box or a shifted second character to show.
  const auto drawn = [](const QString& text, QFont::Weight weight) {
    QFont font(QStringLiteral("Roboto"));
    font.setPixelSize(22);
    font.setWeight(weight);
    QImage image(80, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QPointF(4, 30), text);
    return image;
  };
  for (const char32_t ch : ignorable) {
    for (const QFont::Weight weight : {QFont::Normal, QFont::Medium}) {
      const QString with = QStringLiteral("这") + QString::fromUcs4(&ch, 1) + QStringLiteral("里");
      // QImage compares contents, so even a shift of the second character by one pixel fails.
      EXPECT_EQ(drawn(with, weight), drawn(QStringLiteral("这里"), weight)) << "U+" << std::hex << uint32_t(ch);
    }
  }
}

TEST_F(WindowTest, RobotoWeight500UsesTheMediumFace) {
  std::set<QString> styles;
  EXPECT_EQ(families_laid_out(QStringLiteral("Add device"), QFont::Medium, &styles), std::set<QString>{QStringLiteral("Roboto")});
  EXPECT_EQ(styles, std::set<QString>{QStringLiteral("Medium")});
  styles.clear();
  // The returned families are ignored here; the call still fills `styles` and checks for missing
  // glyphs.
  families_laid_out(QStringLiteral("Add device"), QFont::Normal, &styles);
  EXPECT_EQ(styles, std::set<QString>{QStringLiteral("Regular")});
}

}  // namespace
}  // namespace holvane_ui_test
