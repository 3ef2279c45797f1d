// The devices.json reader and the registry's loader on arbitrary bytes: neither may crash, whatever
// the reader accepts must come back unchanged after writing and reading again, and whatever the
// loader accepts must be a registry that stores and loads as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/app/gate_entry.hpp"
#include "core/registry.hpp"
#include "server/store.hpp"

namespace registry = holvane_core::registry;
namespace store = holvane_server::store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_registry(const registry::RegistrySnapshot& snapshot) {
  auto loaded = registry::DeviceRegistry::from_snapshot(snapshot);
  if (!loaded) {
    check(!loaded.error().display().empty());
    return;
  }
  check(loaded->devices.size() == snapshot.devices.size());
  std::set<registry::Fingerprint> fingerprints;
  std::set<registry::DeviceId> ids;
  for (const registry::Device& d : loaded->devices) {
    check(fingerprints.insert(d.fingerprint).second);
    check(ids.insert(d.id).second);
    check(!d.folder || registry::is_valid_folder(*d.folder));
    check(d.folder || (!d.folder_size && !d.archived_through));
  }

  // What the loader made is stored and loaded as itself, also through the file's text.
  const registry::RegistrySnapshot stored = loaded->to_snapshot();
  auto again = registry::DeviceRegistry::from_snapshot(stored);
  check(again && *again == *loaded);
  check(again->to_snapshot() == stored);
  auto reread = store::read_snapshot(store::write_snapshot(stored));
  check(reread && *reread == stored);

  for (const int64_t now : {int64_t{0}, int64_t{1'700'000'000}, int64_t{4'000'000'000}}) {
    check(loaded->gate_entries(holvane_base::TimePoint::from_secs(now)).size() <= loaded->devices.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = store::read_list(bytes);
  if (!list) return 0;
  const std::string written = store::write_snapshot(list->snapshot, list->markers);
  auto again = store::read_list(written);
  check(again && again->snapshot == list->snapshot && again->markers == list->markers);
  check(store::write_snapshot(again->snapshot, again->markers) == written);
  check_registry(list->snapshot);
  return 0;
}
