// The message catalogues: one constant table of texts per UI language, read by entry number.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/i18n/lang.hpp"

namespace holvane_core::i18n {

inline constexpr size_t kEntryCount = 140;
using Catalog = std::array<std::string_view, kEntryCount>;

namespace en { extern const Catalog CATALOG; }
namespace ru { extern const Catalog CATALOG; }
namespace zh_hans { extern const Catalog CATALOG; }
namespace sr_latn { extern const Catalog CATALOG; }
namespace hi { extern const Catalog CATALOG; }
namespace fr { extern const Catalog CATALOG; }
namespace it { extern const Catalog CATALOG; }
namespace de { extern const Catalog CATALOG; }
namespace nl { extern const Catalog CATALOG; }
namespace es { extern const Catalog CATALOG; }
namespace pt_pt { extern const Catalog CATALOG; }

}  // namespace holvane_core::i18n
