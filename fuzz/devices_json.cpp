// The devices.json reader on arbitrary bytes: it must never crash, and whatever it accepts must
// come back unchanged after writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto snapshot = holvane_server::store::read_snapshot(bytes);
  if (!snapshot) return 0;
  const std::string written = holvane_server::store::write_snapshot(*snapshot);
  auto again = holvane_server::store::read_snapshot(written);
  if (!again || *again != *snapshot) std::abort();
  if (holvane_server::store::write_snapshot(*again) != written) std::abort();
  return 0;
}
