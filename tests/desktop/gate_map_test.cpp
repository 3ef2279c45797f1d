// The gate map's rebuild: the revocation and pause lines, sorted; the sessions that lost their
// device ended; and nothing at all for the same list twice.
#include "desktop/shell/gate_map.hpp"

#include <gtest/gtest.h>

#include "core/registry.hpp"
#include "server/folder.hpp"
#include "server/sync/shared.hpp"
#include "server/temp_folder.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using holvane_core::registry::DeviceId;

holvane_core::protocol::Fingerprint fp(uint8_t fill) {
  holvane_core::protocol::Fingerprint f{};
  f.fill(fill);
  return f;
}

std::string id_of(char c) { return std::string(32, c); }

app::GateEntry entry(char id, uint8_t fill, bool paused = false) { return {*DeviceId::parse(id_of(id)), std::nullopt, fp(fill), paused}; }

class GateMapRebuild : public ::testing::Test {
 protected:
  void SetUp() override { logs = LogCapture::install(); }

  void open_session(uint8_t fill, char device) {
    auto sessions = sync->sessions();
    holvane_server::sync::Session s;
    s.device_id = id_of(device);
    s.serial = fill;
    sessions.table.emplace(fp(fill), std::move(s));
  }
  std::vector<uint64_t> open_serials() {
    std::vector<uint64_t> out;
    auto sessions = sync->sessions();
    for (const auto& [f, s] : sessions.table) out.push_back(s.serial);
    return out;
  }
  // The lines of the rebuild, message and field value, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : logs->lines()) {
      if (l.target == "holvane_desktop::shell" && !l.fields.empty()) out.push_back(l.message + " " + l.fields[0].second);
    }
    logs->clear();
    return out;
  }

  std::shared_ptr<LogCapture> logs;
  TempFolder data;
  std::shared_ptr<holvane_server::sync::Shared> sync = holvane_server::sync::Shared::make(
      {.data_folder = data.path()}, std::make_shared<holvane_server::folder::LearnedMounts>(data.path()));
};

TEST_F(GateMapRebuild, LogsRevocationsAndPauseChangesSortedAndEndsTheSessionsThatLostTheirDevice) {
  shell::GateMap map(shell::gate_map({entry('c', 3), entry('a', 1), entry('b', 2, true), entry('d', 4)}));
  for (auto [f, d] : {std::pair{1, 'a'}, {2, 'b'}, {3, 'c'}, {4, 'd'}}) open_session(static_cast<uint8_t>(f), d);

  // 1 and 3 go; 4 stays under another id; b resumes; e comes paused; f comes unpaused.
  map.rebuild({entry('f', 6), entry('e', 5, true), entry('9', 4), entry('b', 2, false)}, sync.get());
  const std::string hex1 = holvane_core::protocol::fingerprint_hex(fp(1));
  const std::string hex3 = holvane_core::protocol::fingerprint_hex(fp(3));
  EXPECT_EQ(lines(), (std::vector<std::string>{"revoked a device certificate " + hex1, "revoked a device certificate " + hex3,
                                               "resumed receiving " + id_of('b'),
                                               "paused receiving: the disk of its download folder is low " + id_of('e')}));
  EXPECT_EQ(open_serials(), (std::vector<uint64_t>{2}));
  EXPECT_FALSE(map.contains(fp(1)));
  EXPECT_EQ(map.device(fp(4))->device_id, id_of('9'));

  // The same list again: nothing logged, nothing ended.
  map.rebuild({entry('f', 6), entry('e', 5, true), entry('9', 4), entry('b', 2, false)}, sync.get());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(open_serials(), (std::vector<uint64_t>{2}));

  // A paused device that leaves is only revoked; an empty list ends every session.
  map.rebuild({}, sync.get());
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_TRUE(open_serials().empty());
}

TEST_F(GateMapRebuild, TheLaterOfTwoEntriesWithOneFingerprintWins) {
  const shell::GateDevices map = shell::gate_map({entry('a', 1), entry('b', 1, true)});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(fp(1)).device_id, id_of('b'));
  EXPECT_TRUE(map.at(fp(1)).paused);
}

}  // namespace
