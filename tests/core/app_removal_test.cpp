// Removing a paired device and the expiry of pairings idle for 180 days, through AppCore::handle.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

// Follows a device out of the core, either by removal or by 180 days without contact, and checks
// what remains. Removal takes effect at once: the registry, gate and view drop the device before
// the store has answered, and a failed save is repeated with its revoking mark until one succeeds.
// Expiry keeps the card and the stored device but takes it out of the gate. Folder measurements,
// disk probes and too-long row loads share one running serial, so the serials in the events must
// match the order of the requests before them.
const std::string kPhone = "/home/u/Phone";
// 180 days of 86,400 seconds each.
constexpr int64_t kLimit = 15'552'000;

TEST(AppRemoval, ARemovedDeviceLeavesNoTraceInTheCore) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone, 5), with_folder(device('2', "Tab", 2), "/t")}});
  // Pixel in every table the core keeps per device: seen, unreadable with a retry time, an
  // open session, paused with a probe in flight, a measurement in flight, too-long rows shown
  // expanded with an earlier dismissal and a newer load in flight, and the folder dialog open.
  core.handle(event::Seen{fp(1), at(kStart + 1)});
  // Serial 1 is the measurement requested for Pixel at start and 2 the one for Tab, which is why
  // the next request gets 3.
  core.handle(event::FolderMeasured{{FolderMeasurement::Unreadable{}}, id_of('1'), 1});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
  core.handle(event::DiskFull{id_of('1'), kPhone, 1, 1'000'000'000'000, at(kStart + 2)});
  // The tick retries the unreadable folder (serial 3) and probes the paused disk (serial 4).
  const Effects tick_before = core.handle(event::Tick{at(kStart + 32), 60, tok(2)});
  ASSERT_EQ(effects_of<effect::MeasureFolder>(tick_before), (std::vector<effect::MeasureFolder>{{id_of('1'), kPhone, 3}}));
  ASSERT_EQ(effects_of<effect::ProbeDisk>(tick_before), (std::vector<effect::ProbeDisk>{{id_of('1'), kPhone, 4}}));
  core.handle(event::FolderUnavailable{id_of('1')});  // 5
  core.handle(event::PathsTooLong{id_of('1')});       // 6
  core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{{"a"}, 1, 41}, 6});
  // Dismissing the first rows and then loading others leaves both a dismissal and visible rows
  // behind, two separate things the removal has to clear.
  core.handle(event::DismissTooLong{id_of('1')});
  core.handle(event::PathsTooLong{id_of('1')});  // 7
  core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{{"b"}, 1, 42}, 7});
  core.handle(event::ToggleTooLong{id_of('1')});
  // Load 8 is left unanswered on purpose; its result is delivered after the device has been paired
  // again.
  core.handle(event::PathsTooLong{id_of('1')});  // 8
  core.handle(event::ChooseFolder{id_of('1')});
  // These two checks make sure the state was really built up. Without them the test could pass by
  // removing a device that had nothing to forget.
  ASSERT_EQ(card_of(core.view(), '1').state, DeviceState::Paused);
  ASSERT_EQ(core.view().devices.too_long.size(), 1u);

  core.handle(event::AskRemove{id_of('1')});
  const Effects list = core.handle(event::ConfirmRemove{});
  // The save is marked as revoking, and the gate update follows in the same list without waiting
  // for the store. A new pairing does the opposite and reaches the gate only after the save.
  EXPECT_EQ(list, (Effects{save_of(core, true), gate_of(core), effect::ForgetDevice{id_of('1'), kPhone}, render_of(core)}));
  EXPECT_EQ(std::get<effect::SaveDevices>(list[0]).snapshot.devices.size(), 1u);
  EXPECT_EQ(std::get<effect::UpdateGate>(list[1]).entries.size(), 1u);
  const ViewModel v = core.view();
  ASSERT_EQ(v.devices.cards.size(), 1u);
  EXPECT_EQ(v.devices.cards[0].name, "Tab");
  EXPECT_FALSE(v.devices.confirm || v.devices.disk);
  EXPECT_TRUE(v.devices.too_long.empty());

  // Pair the same certificate again under the same id: nothing of the old device comes back.
  core.handle(event::AddDevice{at(kStart + 40), tok(7)});
  // Both certificate and id are the old ones, so anything still stored under that id would show up
  // on the new device.
  core.handle(event::PairAttempt{pair_request("Pixel", tok(7)), fp(1), at(kStart + 41), tok(8), id_of('1'), 5});
  core.handle(event::AllowPair{});
  core.handle(event::DevicesSaved{true});
  // Connected, not Paused or Receiving: neither the full disk nor the old session carried over.
  EXPECT_EQ(card_of(core.view(), '1').state, DeviceState::Connected);
  EXPECT_FALSE(card_of(core.view(), '1').folder.has_value());
  EXPECT_FALSE(core.view().devices.disk.has_value());
  // This result and the next two answer requests 5, 4 and 8, which were in flight at the removal.
  // The id matches again, so the serial has to be what rejects them.
  EXPECT_EQ(core.handle(event::FolderMeasured{{FolderMeasurement::Size{1}}, id_of('1'), 5}), Effects{});
  EXPECT_EQ(core.handle(event::DiskProbed{ports::DiskSpace{1, 1'000'000'000'000}, id_of('1'), 4}), Effects{});
  EXPECT_EQ(core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{{"c"}, 1, 43}, 8}), Effects{});
  // The file event carries the same 70 as the session opened before the removal, and that session
  // no longer exists.
  EXPECT_EQ(core.handle(event::FileReceived{id_of('1'), at(kStart + 42), 70, 1}), Effects{});
  EXPECT_EQ(core.handle(event::ToggleTooLong{id_of('1')}), Effects{});
  EXPECT_EQ(core.handle(event::CheckDiskAgain{}), Effects{});
  // The serial continues at 9 instead of restarting. If it began again at 1, a late result for the
  // old device could be taken for a new one.
  EXPECT_EQ(core.handle(event::PathsTooLong{id_of('1')}), (Effects{effect::LoadTooLong{id_of('1'), 9, 0}}));
  // The earlier folder dialog was never answered. If it still counted as open, this request could
  // not be relied on to open a new one.
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}),
            (Effects{effect::PickFolder{id_of('1'), "Choose a folder for Pixel"}}));
  // Neither unreadable nor paused any more, with no session to probe for.
  core.handle(event::FolderPicked{id_of('1'), kPhone});  // 10
  EXPECT_EQ(card_of(core.view(), '1').folder->size, "Measuring\u2026");
  EXPECT_TRUE(effects_of<effect::ProbeDisk>(core.handle(event::Tick{at(kStart + 100), 60, tok(9)})).empty());
}

TEST(AppRemoval, UnpairRemovesAtOnceAndClosesItsConfirmation) {
  AppCore core = started({.devices = {device('1', "Pixel", 1), device('2', "Tab", 2)}});
  // No device has this certificate, so there is nothing to save or redraw.
  EXPECT_EQ(core.handle(event::Unpair{fp(9)}), Effects{});

  // A confirmation for another device stays open.
  core.handle(event::AskRemove{id_of('2')});
  const Effects list = core.handle(event::Unpair{fp(1)});
  // The device had no folder, so ForgetDevice carries none.
  EXPECT_EQ(list, (Effects{save_of(core, true), gate_of(core), effect::ForgetDevice{id_of('1'), std::nullopt}, render_of(core)}));
  EXPECT_EQ(core.view().devices.confirm, (ConfirmView{id_of('2').str(), "Remove Tab?"}));

  const Effects second = core.handle(event::Unpair{fp(2)});
  EXPECT_EQ(second, (Effects{save_of(core, true), gate_of(core), effect::ForgetDevice{id_of('2'), std::nullopt}, render_of(core)}));
  EXPECT_FALSE(core.view().devices.confirm.has_value());
  // The dialog closed along with its device, so a late confirmation must not remove anything.
  EXPECT_EQ(core.handle(event::ConfirmRemove{}), Effects{});
  EXPECT_TRUE(core.registry().devices.empty());

  // A configured core that has not been started ignores the request, even though the certificate
  // is known.
  AppCore not_started = configured({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(not_started.handle(event::Unpair{fp(1)}), Effects{});
}

// A removal the store did not take stays out of the gate and the view, and is saved again on every
// tick, and at shutdown, until the store takes one; until then each save says it revokes a device.
TEST(AppRemoval, ARemovalTheStoreCannotHoldIsSavedAgainUntilItIs) {
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "saved on a tick" : "still failing at shutdown");
    AppCore core = started({.devices = {device('1', "Pixel", 1), with_folder(device('2', "Tab", 2), "/t")}});
    core.handle(event::AskRemove{id_of('1')});
    const Effects removed = core.handle(event::ConfirmRemove{});
    ASSERT_EQ(removed.at(0), save_of(core, true));
    // The failure itself triggers no new save; the next tick does, so a store that keeps failing
    // is not called in a tight loop.
    EXPECT_EQ(core.handle(event::DevicesSaved{false}), Effects{});
    EXPECT_EQ(gate_entry(core.gate_entries(), '1'), nullptr);
    EXPECT_EQ(core.view().devices.cards.size(), 1u);

    const Effects tick = core.handle(event::Tick{at(kStart + 1), 60, tok(2)});
    EXPECT_EQ(effects_of<effect::SaveDevices>(tick), (std::vector<effect::SaveDevices>{{core.registry().to_snapshot(), true}}));
    EXPECT_EQ(core.handle(event::DevicesSaved{false}), Effects{});
    // A save for another reason says so too.
    const Effects picked = core.handle(event::FolderPicked{id_of('2'), "/u"});
    // This save is for Tab's new folder, but it would also be the first to store Pixel's removal,
    // so it has to carry the revoking mark.
    ASSERT_EQ(effects_of<effect::SaveDevices>(picked).size(), 1u);
    EXPECT_TRUE(effects_of<effect::SaveDevices>(picked)[0].revokes);
    EXPECT_EQ(core.handle(event::DevicesSaved{false}), Effects{});
    if (lands) {
      ASSERT_EQ(effects_of<effect::SaveDevices>(core.handle(event::Tick{at(kStart + 2), 60, tok(3)})).size(), 1u);
      EXPECT_EQ(core.handle(event::DevicesSaved{true}), Effects{});
      EXPECT_TRUE(effects_of<effect::SaveDevices>(core.handle(event::Tick{at(kStart + 3), 60, tok(4)})).empty());
      EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});
      // The removal has been stored by now, so an ordinary folder change is no longer marked as
      // revoking.
      EXPECT_EQ(effects_of<effect::SaveDevices>(core.handle(event::FolderPicked{id_of('2'), "/v"})).at(0).revokes, false);
    } else {
      // With every earlier save refused, shutdown makes one more attempt, still marked as
      // revoking.
      EXPECT_EQ(core.handle(event::Shutdown{}), (Effects{save_of(core, true)}));
    }
  }
}

TEST(AppExpiry, APairingExpires180DaysAfterTheLastContact) {
  struct Case {
    const char* what;
    TimePoint paired;
    std::optional<TimePoint> seen;
    bool expired;
  };
  // What counts is the later of pairing and last contact, and exactly 180 days is already expired.
  // A device seen 180 days ago but paired 10 seconds ago stays valid; one paired 200 days ago and
  // seen 10 days ago does too. One second or one nanosecond less than the limit keeps the pairing,
  // as does a pairing time in the future.
  const Case cases[] = {
      {"paired exactly 180 days ago", at(kStart - kLimit), std::nullopt, true},
      {"one second short", at(kStart - kLimit + 1), std::nullopt, false},
      {"one nanosecond short", at(kStart - kLimit, 1), std::nullopt, false},
      {"seen 10 days ago", at(kStart - 200 * 86'400), at(kStart - 10 * 86'400), false},
      {"seen exactly 180 days ago", at(kStart - 200 * 86'400), at(kStart - kLimit), true},
      {"seen before it was paired", at(kStart - 10), at(kStart - kLimit), false},
      {"paired in the future", at(kStart + 86'400), std::nullopt, false},
  };
  for (const Case& c : cases) {
    registry::Device d = device('1', "Pixel", 1, c.paired);
    d.last_seen = c.seen;
    // The core is configured but not started, so that the effects of the start event itself can be
    // compared.
    AppCore core = configured({.devices = {d, device('2', "Tab", 2)}});
    const Effects list = core.handle(started_event());
    const std::vector<GateEntry> gate = core.gate_entries();
    EXPECT_EQ(gate_entry(gate, '1') == nullptr, c.expired) << c.what;
    if (c.expired) {
      // Start sends a gate list when a pairing has run out, ahead of the redraw; otherwise the
      // redraw is all.
      EXPECT_EQ(list, (Effects{gate_of(core), render_of(core)})) << c.what;
    } else {
      EXPECT_EQ(list, Effects{render_of(core)}) << c.what;
    }
    const DeviceCard& card = card_of(core.view(), '1');
    EXPECT_EQ(card.state == DeviceState::Expired, c.expired) << c.what;
    if (c.expired) {
      EXPECT_EQ(card.status, "Expired \u00B7 pair again") << c.what;
    }
  }
}

TEST(AppExpiry, TheTickThatCrossesTheLimitUpdatesTheGateFirst) {
  // Paired 180 days before kStart + 10, so the tick at 9 is one second short and the tick at 10
  // reaches the limit.
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1, at(kStart + 10 - kLimit)), kPhone),
                                      device('2', "Tab", 2)}});
  EXPECT_TRUE(effects_of<effect::UpdateGate>(core.handle(event::Tick{at(kStart + 9), 60, tok(2)})).empty());
  // An open session does not hold off the expiry: the next tick still ends the pairing.
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 9), 70, 1});
  const Effects list = core.handle(event::Tick{at(kStart + 10), 60, tok(2)});
  ASSERT_GE(list.size(), 2u);
  // The gate stops admitting the device before anything else in the list is carried out. Other
  // effects may stand between it and the final Render, hence the check for at least two.
  EXPECT_EQ(list.front(), gate_of(core));
  EXPECT_EQ(list.back(), render_of(core));
  EXPECT_EQ(std::get<effect::UpdateGate>(list.front()).entries.size(), 1u);
  EXPECT_EQ(card_of(core.view(), '1').state, DeviceState::Expired);
  // The change is reported once, on the tick that crosses the limit, and not on each later one.
  EXPECT_TRUE(effects_of<effect::UpdateGate>(core.handle(event::Tick{at(kStart + 11), 60, tok(2)})).empty());

  // Pairing the certificate again brings it back at once.
  core.handle(event::AddDevice{at(kStart + 12), tok(3)});
  // The attempt offers id_of('9'), but the checks below find the device under '1': a known
  // certificate keeps its id even after expiry.
  core.handle(event::PairAttempt{pair_request("Pixel", tok(3)), fp(1), at(kStart + 13), tok(4), id_of('9'), 2});
  core.handle(event::AllowPair{});
  core.handle(event::DevicesSaved{true});
  // Receiving and not just Connected, because the session opened at kStart + 9 outlived the
  // expiry. After a removal it would be gone.
  EXPECT_EQ(card_of(core.view(), '1').state, DeviceState::Receiving);
  EXPECT_NE(gate_entry(core.gate_entries(), '1'), nullptr);
}

}  // namespace
}  // namespace app_test
