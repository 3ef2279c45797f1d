/*
 * Copies catalogue texts into a Strings object, one setter call per line of the HOLVANE_STRINGS
 * table.
 */
#include "desktop/ui/texts.hpp"

#include <string_view>

#include "core/i18n/catalog.hpp"
#include "desktop/ui/strings.hpp"

namespace holvane_desktop::ui {

void set_strings(Strings& strings, holvane_core::i18n::Lang lang) {
  namespace entry = holvane_core::i18n::entry;
  const auto& catalog = holvane_core::i18n::catalog(lang);
  const auto text = [&](size_t index) {
    const std::string_view value = catalog[index];
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
  };
// Each table name must also exist in the catalogue's `entry` namespace, or the expansion does not
// compile.
#define HOLVANE_STRINGS_FILL(name) strings.set_##name(text(entry::name));
  HOLVANE_STRINGS(HOLVANE_STRINGS_FILL)
#undef HOLVANE_STRINGS_FILL
}

}  // namespace holvane_desktop::ui
