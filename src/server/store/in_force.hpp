// Which stored devices are in force: the one rule that reads devices.json and the files beside it
// together. Plain data in, plain data out; reading the disk is format's and beside's, acting on
// the answer the store's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/store/internal.hpp"

namespace holvane_server::store::detail {

// What the data folder holds, as far as the rule asks.
struct OnDisk {
  bool list = false;                // devices.json is there
  bool list_keeps_markers = false;  // and holds "markers": true
  bool marker_folder = false;       // "paired" is there
  // For a load: the listed ids in the list's order, those with a marker in "paired" and those with
  // a removal link. A save and a removal ask only whether the markers decide, and leave them empty.
  std::vector<std::string> listed;
  IdSet marked;
  IdSet linked;
  // The ids the record names, nothing when it is missing or unusable. Asked at most once, and
  // only where it decides: a list without the member where a listed device has no marker.
  std::function<std::optional<IdSet>()> record;
};

struct InForce {
  IdSet devices;       // the listed devices in force
  IdSet linked;        // left out: a removal link names them
  IdSet unmarked;      // left out: no marker where one decides
  IdSet paired_since;  // in force without a marker: a version before the markers paired them
  // Whether the markers alone decide (the rows with "paired" and a list with the member, or no
  // list). Where they do not, the folder is not yet as this version keeps it: a removal is
  // recorded by a link as well as by deleting a marker, and the next save first gives each device
  // in force its marker, and writes a list with the member only once they all have one; a save
  // that takes then clears the links.
  bool by_markers = false;
};

// Each earlier version leaves one of these, and this version loads from it:
//
//   devices.json      paired  record         left by                               in force
//   missing           any     any            no save yet; the first versions,      none
//                                            after a removal they could not save
//   listed            none    -              the versions before the markers;      every listed device
//                                            this one until a save made them
//   "markers": true   there   any            the version that wrote the member     those with a marker
//                                            first, this one
//   without member    there   missing or     the version with markers but no       those with a marker
//                             unusable       member, at each save and removal
//   without member    there   stands         a version before the markers, saved   those with a marker,
//                                            over this one's folder                and those without one
//                                                                                  that the record does
//                                                                                  not name
//
// In every row a listed device with a removal link ("devices.json.removed-<id>": the versions
// before the markers made one for a removal they could not save, and this one makes one while the
// markers do not decide) is left out.
//
// Why the last two rows hold: a marker is made only once a list that holds its device is in
// place, and a removal deletes it, so a device without one is a removal or a pairing that did not
// take. The record names every device a list of this version with the member held and every device
// marked then, and is deleted before the marker of any device it does not name: by this version,
// and by the versions with markers but no record, which delete the markers of the devices they do
// not list in order, the record's name first. So a standing record names every device whose
// marker was deleted or never made; one it does not name was listed by a version that knows
// nothing of "paired", which paired it since and leaves the folder as it is. This version writes
// a list without the member where its save could not give every device in force its marker, and
// adds to the record only under a list with the member, so such a list falls in those rows too.
InForce in_force(const OnDisk& disk);

}  // namespace holvane_server::store::detail
