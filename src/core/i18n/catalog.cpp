/*
 * Maps each language to its constant table, returned by reference without copying any text.
 */
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n {

const Catalog& catalog(Lang lang) {
  switch (lang) {
    case Lang::En: return en::CATALOG;
    case Lang::Ru: return ru::CATALOG;
    case Lang::ZhHans: return zh_hans::CATALOG;
    case Lang::SrLatn: return sr_latn::CATALOG;
    case Lang::Hi: return hi::CATALOG;
    case Lang::Fr: return fr::CATALOG;
    case Lang::It: return it::CATALOG;
    case Lang::De: return de::CATALOG;
    case Lang::Nl: return nl::CATALOG;
    case Lang::Es: return es::CATALOG;
    case Lang::PtPt: return pt_pt::CATALOG;
  }
  // Reached only by a value that matches no enumerator above, such as one cast from a stray
  // number.
  return en::CATALOG;
}

}  // namespace holvane_core::i18n
