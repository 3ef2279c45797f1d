/*
 * Sorts each listed id into one outcome by fixed precedence: a removal link outranks a marker, and
 * the record is asked only about ids that lack one.
 */
#include "server/store/in_force.hpp"

#include <algorithm>

namespace holvane_server::store::detail {

InForce in_force(const OnDisk& disk) {
  InForce out;
  out.by_markers = disk.marker_folder && (!disk.list || disk.list_keeps_markers);
  // Without the folder no id lacks a marker, so every unlinked device is in force.
  const auto lacks_marker = [&](const std::string& id) { return disk.marker_folder && !disk.marked.contains(id); };
  std::optional<IdSet> record;
  if (!out.by_markers && disk.record && std::ranges::any_of(disk.listed, lacks_marker)) record = disk.record();
  for (const std::string& id : disk.listed) {
    if (disk.linked.contains(id)) {
      out.linked.insert(id);
    } else if (!lacks_marker(id)) {
      out.devices.insert(id);
    } else if (record && !record->contains(id)) {
      out.paired_since.insert(id);
      out.devices.insert(id);
    } else {
      out.unmarked.insert(id);
    }
  }
  return out;
}

}  // namespace holvane_server::store::detail
