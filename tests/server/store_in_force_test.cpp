/*
 * Runs in_force over a table of disk states and compares each result with the row's expected sets.
 * Every row becomes an OnDisk whose record is a callback, so the test sees both what was decided
 * and how often the record was consulted.
 */
#include "server/store/in_force.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using holvane_server::store::detail::IdSet;
using holvane_server::store::detail::in_force;
using holvane_server::store::detail::InForce;
using holvane_server::store::detail::OnDisk;

// The rows of the rule's table, each with what every earlier version leaves there: which listed
// devices are in force, why the others are left out, whether the markers alone decide, and how
// often the record is read (only where it decides).
TEST(DevicesInForce, FollowsTheTableOfWhatEachVersionLeaves) {
  struct Case {
    std::string_view name;
    bool list, keeps, folder;
    IdSet marked, linked;
    // In a row, {} leaves this empty just as std::nullopt does, while IdSet{} is a usable record
    // that names no device.
    std::optional<IdSet> record;  // nothing: missing or unusable
    IdSet in_force, linked_out, unmarked, paired_since;
    bool by_markers;
    // Zero in a row that does supply a record checks that it is left unread.
    int record_reads;
  };
  // In the standing record row, a has a marker, b is named by the record but has none and is left
  // out, and c is unknown to the record, so it counts as paired since and is in force.
  const Case cases[] = {
      {"no list and no marker folder", false, false, false, {}, {}, {}, {}, {}, {}, {}, false, 0},
      {"no list beside a marker folder", false, false, true, {"a"}, {}, IdSet{}, {}, {}, {}, {}, true, 0},
      {"a list of the versions before the markers", true, false, false, {}, {"b"}, {}, {"a", "c"}, {"b"}, {}, {},
       false, 0},
      {"a list with the member", true, true, true, {"a"}, {}, IdSet{"a"}, {"a"}, {}, {"b", "c"}, {}, true, 0},
      {"a list without the member, no record", true, false, true, {"a"}, {}, std::nullopt, {"a"}, {}, {"b", "c"},
       {}, false, 1},
      {"a list without the member, every device marked", true, false, true, {"a", "b", "c"}, {}, std::nullopt,
       {"a", "b", "c"}, {}, {}, {}, false, 0},
      {"a list without the member, a standing record", true, false, true, {"a"}, {}, IdSet{"a", "b"}, {"a", "c"},
       {}, {"b"}, {"c"}, false, 1},
      {"a link beats the record", true, false, true, {"a"}, {"c"}, IdSet{"a", "b"}, {"a"}, {"c"}, {"b"}, {}, false,
       1},
      {"a link beats a marker", true, true, true, {"a", "b", "c"}, {"b"}, {}, {"a", "c"}, {"b"}, {}, {}, true, 0},
  };
  for (const Case& k : cases) {
    // A failed EXPECT does not stop the loop, so the row's name must go with each failure.
    SCOPED_TRACE(k.name);
    int reads = 0;
    OnDisk disk{.list = k.list, .list_keeps_markers = k.keeps, .marker_folder = k.folder, .marked = k.marked,
                .linked = k.linked, .record = [&] {
                  ++reads;
                  return k.record;
                }};
    // Listed out of order, whereas the rows write their expected ids sorted.
    if (k.list) disk.listed = {"c", "a", "b"};
    const InForce got = in_force(disk);
    EXPECT_EQ(got.devices, k.in_force);
    EXPECT_EQ(got.linked, k.linked_out);
    EXPECT_EQ(got.unmarked, k.unmarked);
    EXPECT_EQ(got.paired_since, k.paired_since);
    EXPECT_EQ(got.by_markers, k.by_markers);
    EXPECT_EQ(reads, k.record_reads);
  }
}
