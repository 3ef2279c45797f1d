#include "core/ports/store.hpp"

#include "base/utf8.hpp"

namespace holvane_core::ports {

std::string StoreError::display() const {
  if (const auto* io = std::get_if<Io>(&value)) {
    return "cannot access " + holvane_base::utf8::from_lossy(io->path.native()) + ": " + io->source.display();
  }
  const auto& damaged = std::get<Damaged>(value);
  return holvane_base::utf8::from_lossy(damaged.path.native()) + " is damaged: " + damaged.reason;
}

}  // namespace holvane_core::ports
