/*
 * Words a store failure according to which alternative the variant holds; a path that is not valid
 * UTF-8 is still shown, in lossy form.
 */
#include "core/ports/store.hpp"

#include <type_traits>

#include "base/utf8.hpp"

namespace holvane_core::ports {

std::string StoreError::display() const {
  return std::visit(
      [](const auto& e) {
        const std::string path = holvane_base::utf8::from_lossy(e.path.native());
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Io>) {
          return "cannot access " + path + ": " + e.source.display();
        } else {
          return path + " is damaged: " + e.reason;
        }
      },
      value);
}

}  // namespace holvane_core::ports
