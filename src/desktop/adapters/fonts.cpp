/*
 * Reads each font file from the program's Qt resources, hands its bytes to the font database and
 * gathers the family names that come back, then adds those names to the substitution lists of two
 * generic families. A font that fails is logged and skipped, so the others still register; when no
 * family is found, the substitution lists stay as they were.
 */
#include "desktop/adapters/fonts.hpp"

#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QResource>
#include <QStringList>

#include <mutex>

#include "base/log.hpp"

namespace holvane_desktop::adapters::fonts {

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::fonts";

constexpr const char* kFiles[] = {
    "NotoSansSC-Regular.subset.otf",
    "NotoSansSC-Medium.subset.otf",
    "NotoSansDevanagari-Regular.subset.ttf",
    "NotoSansDevanagari-Medium.subset.ttf",
};

void install() {
  QStringList families;
  for (const char* file : kFiles) {
    // Stored uncompressed, so the font database reads the program's own bytes without a copy.
    const QResource resource(QStringLiteral(":/fonts/") + QString::fromLatin1(file));
    QStringList found;
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression) {
      // fromRawData only points at the bytes, so they must stay in place while the font is
      // registered, as uncompressed resource data does.
      const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                                       static_cast<qsizetype>(resource.size()));
      const int id = QFontDatabase::addApplicationFontFromData(bytes);
      // A negative id means that Qt could not load the font; found then stays empty and the
      // warning below covers it.
      if (id >= 0) found = QFontDatabase::applicationFontFamilies(id);
    }
    if (found.isEmpty()) {
      holvane_base::log::warn(kTarget, "a bundled font could not be registered", {{"font", file}});
      continue;
    }
    for (const QString& family : found) {
      holvane_base::log::debug(kTarget, "registered a bundled font", {{"font", file}, {"fonts", 1}});
      if (!families.contains(family)) families.push_back(family);
    }
  }
  if (families.isEmpty()) return;
  // After the families the generic names already have, so the desktop's own fonts come first.
  for (const char* generic : {"sans-serif", "system-ui"}) {
    QFont::insertSubstitutions(QString::fromLatin1(generic), families);
  }
}

}  // namespace

void install_bundled_fonts() {
  static std::once_flag installed;
  std::call_once(installed, install);
}

}  // namespace holvane_desktop::adapters::fonts
