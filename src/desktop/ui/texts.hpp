// Filling a window's fixed texts from one language's catalogue.
#pragma once

#include "core/i18n/lang.hpp"

namespace holvane_desktop::ui {

class Strings;

// Writes every text of `strings` from the catalogue of `lang`, copied unchanged.
void set_strings(Strings& strings, holvane_core::i18n::Lang lang);

}  // namespace holvane_desktop::ui
