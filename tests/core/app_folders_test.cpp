// Download folders through AppCore::handle: the folder dialog, showing a folder, measuring it
// with its retries, and the sync sessions the server reports.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

const std::string kPhone = "/home/u/Phone";

// One core is carried through the whole story, so each expectation depends on the state the
// earlier events left. An open dialog blocks a second one for the same device until an answer
// arrives.
TEST(AppFolders, TheFolderDialogOpensOncePerDeviceAndOnlyOnTheDevicesScreen) {
  AppCore core = started({.devices = {device('1', "Pixel", 1), device('2', "pixel", 2)}});
  // The two names differ only in case, so the title adds 0101, the start of fp(1), to tell the
  // devices apart. The Russian core below has a single device, and its title has no such suffix.
  const Effects pick{effect::PickFolder{id_of('1'), "Choose a folder for Pixel \u00B7 0101"}};
  // No device has this id, so the request is dropped.
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('9')}), Effects{});
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), pick);
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), Effects{});

  // A cancelled dialog renders nothing and allows another choice; so does a refused folder.
  EXPECT_EQ(core.handle(event::FolderPicked{id_of('1'), std::nullopt}), Effects{});
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), pick);
  // Here the folder check refuses the pick: the only effect is a repaint, with nothing saved and
  // no measurement started.
  EXPECT_TRUE(renders_only(core, event::FolderChecked{id_of('1'), "/etc", 4}));
  core.handle(event::DismissFolderError{});
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), pick);
  // Closes the dialog opened just above. Left open, it would itself explain the empty results
  // below, and they would no longer show that the confirmation and the pairing screen block the
  // choice.
  core.handle(event::FolderPicked{id_of('1'), std::nullopt});

  core.handle(event::AskRemove{id_of('2')});
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), Effects{});
  // The removal question has to go before the pairing screen opens, so that the next refusal has
  // the screen as its only cause.
  core.handle(event::CancelRemove{});
  core.handle(event::AddDevice{at(kStart + 1), tok(2)});
  EXPECT_EQ(core.handle(event::ChooseFolder{id_of('1')}), Effects{});

  AppCore ru = started({.devices = {device('1', "Pixel", 1)}, .language = i18n::Lang::Ru});
  EXPECT_EQ(ru.handle(event::ChooseFolder{id_of('1')}),
            (Effects{effect::PickFolder{id_of('1'), "Выберите папку для Pixel"}}));
}

// Each case spoils at most one condition of the plain one, so a wrong result points at the
// condition named in `what`.
TEST(AppFolders, OpeningAFolderNeedsTheOpenerAFolderAndNothingInTheWay) {
  struct Case {
    const char* what;
    bool can_open;
    std::function<void(AppCore&)> before;
    bool opens;
  };
  const Case cases[] = {
      {"plain", true, [](AppCore&) {}, true},
      {"no opener", false, [](AppCore&) {}, false},
      {"device without a folder", true, [](AppCore&) {}, false},
      {"removal awaiting confirmation", true, [](AppCore& c) { c.handle(event::AskRemove{id_of('1')}); }, false},
      {"quit confirmation", true, [](AppCore& c) { c.handle(event::CloseRequested{}); }, false},
      {"notice shown", true, [](AppCore& c) { c.handle(event::FolderOpenFailed{"/x"}); }, false},
      {"pairing screen", true, [](AppCore& c) { c.handle(event::AddDevice{at(kStart + 1), tok(2)}); }, false},
  };
  for (const Case& c : cases) {
    // The label also selects the set-up: rewording "device without a folder" in the table without
    // changing it here would give that case a folder.
    const bool has_folder = std::string(c.what) != "device without a folder";
    AppCore core = configured({.devices = {has_folder ? with_folder(device('1', "Pixel", 1), kPhone)
                                                      : device('1', "Pixel", 1)}});
    // Must follow configured(), which sets the opener to true, and it comes before Started so that
    // the core starts with the case's value.
    core.set_can_open_folders(c.can_open);
    core.handle(started_event());
    // Effects of the preparation are ignored; only the state it leaves matters for the OpenFolder
    // event below.
    c.before(core);
    const Effects expected = c.opens ? Effects{effect::OpenFolder{id_of('1'), kPhone}} : Effects{};
    EXPECT_EQ(core.handle(event::OpenFolder{id_of('1')}), expected) << c.what;
  }
}

// Picking resets the size, the pause and the measurement even when the folder is the same one;
// whether the session survives depends on the folder really changing.
TEST(AppFolders, PickingAFolderSavesUpdatesTheGateAndMeasures) {
  struct Case {
    const char* what;
    std::string picked;
    bool expires_session;
  };
  const Case cases[] = {
      {"the same folder written differently", kPhone + "//", false},
      {"another folder", "/home/u/Other", true},
  };
  for (const Case& c : cases) {
    AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone, 5'000)}});
    core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
    // Pauses the device, so that the checks below can show the pick lifting the pause.
    core.handle(event::DiskFull{id_of('1'), kPhone, 1'000, 10'000'000'000, at(kStart + 2)});
    core.handle(event::ChooseFolder{id_of('1')});

    // The expected effects are built after this call because save_of, gate_of and render_of read
    // the core's current state.
    const Effects list = core.handle(event::FolderPicked{id_of('1'), c.picked});
    Effects expected{save_of(core)};
    // The order is part of the expectation: save, end the old session, update the gate, measure,
    // render. Trailing slashes alone don't make another folder, so "/home/u/Phone//" keeps session
    // 70.
    if (c.expires_session) expected.push_back(effect::ExpireSession{id_of('1'), 70});
    expected.push_back(gate_of(core));
    // Serial 1 went to the start-up measurement, so this one is 2.
    expected.push_back(effect::MeasureFolder{id_of('1'), c.picked, 2});
    expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;

    // The new folder has no size yet, is archived from the previous month on, and is no longer paused.
    const registry::DeviceRecord& stored = std::get<effect::SaveDevices>(list[0]).snapshot.devices.at(0);
    // The record takes the folder as it was picked, even where it counts as the same folder as
    // before.
    EXPECT_EQ(stored.folder, c.picked) << c.what;
    EXPECT_EQ(stored.folder_size, std::nullopt) << c.what;
    EXPECT_EQ(stored.archived_through, "2025-01") << c.what;
    EXPECT_FALSE(gate_entry(core.gate_entries(), '1')->paused) << c.what;
    const ViewModel v = core.view();
    EXPECT_EQ(card_of(v, '1').state, c.expires_session ? DeviceState::Offline : DeviceState::Receiving) << c.what;
    EXPECT_EQ(card_of(v, '1').folder->size, "Measuring\u2026") << c.what;
    EXPECT_FALSE(v.devices.disk.has_value()) << c.what;

    // The measurement asked for at start-up is stale now; the new one applies.
    EXPECT_EQ(core.handle(event::FolderMeasured{{FolderMeasurement::Size{9}}, id_of('1'), 1}), Effects{}) << c.what;
    // A first size changes the stored record and the card but not the gate, hence a save and a
    // render only.
    const Effects measured = core.handle(event::FolderMeasured{{FolderMeasurement::Size{9}}, id_of('1'), 2});
    EXPECT_EQ(measured, (Effects{save_of(core), render_of(core)})) << c.what;
  }

  // A relative path, a path with ".." and an unknown device are each turned down without any
  // effect, and the valid pick afterwards still works.
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(core.handle(event::FolderPicked{id_of('1'), "relative/folder"}), Effects{});
  EXPECT_EQ(core.handle(event::FolderPicked{id_of('1'), "/home/u/../etc"}), Effects{});
  EXPECT_EQ(core.handle(event::FolderPicked{id_of('2'), kPhone}), Effects{});
  // This device had no folder at start-up, so no measurement was asked for then and the first
  // serial is 1. No session is open, so nothing expires.
  const Effects first = core.handle(event::FolderPicked{id_of('1'), kPhone});
  EXPECT_EQ(first, (Effects{save_of(core), gate_of(core), effect::MeasureFolder{id_of('1'), kPhone, 1}, render_of(core)}));
}

TEST(AppFolders, AMeasurementSavesUpdatesTheGateAndRendersOnlyWhatChanged) {
  // Bit flags, so one case can expect several effects: kSave | kRender is 5.
  enum Expect { kSave = 1, kGate = 2, kRender = 4 };
  struct Case {
    const char* what;
    std::optional<uint64_t> size_before;
    FolderMeasurement result;
    int expect;
    std::optional<uint64_t> size_after;
    const char* size_text;
  };
  // A save follows the stored bytes, a render the displayed text. 1,250,000 and 1,250,001 bytes
  // both show as "1.3 MB", so that step saves without repainting. An unreadable folder drops its
  // size, while an unavailable one keeps it and is withdrawn from the gate instead.
  const Case cases[] = {
      {"first size", std::nullopt, {FolderMeasurement::Size{1'250'000}}, kSave | kRender, 1'250'000, "1.3 MB"},
      {"the same size", 1'250'000, {FolderMeasurement::Size{1'250'000}}, 0, 1'250'000, "1.3 MB"},
      {"a size that shows the same", 1'250'000, {FolderMeasurement::Size{1'250'001}}, kSave, 1'250'001, "1.3 MB"},
      {"unreadable with a size", 1'250'000, {FolderMeasurement::Unreadable{}}, kSave | kRender, std::nullopt,
       "Size unknown"},
      {"unreadable without a size", std::nullopt, {FolderMeasurement::Unreadable{}}, kRender, std::nullopt,
       "Size unknown"},
      {"unavailable keeps the size", 1'250'000, {FolderMeasurement::Unavailable{}}, kGate | kRender, 1'250'000,
       "Not available"},
  };
  for (const Case& c : cases) {
    AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone, c.size_before)}});
    // Answers the start-up measurement, whose serial is 1.
    const Effects list = core.handle(event::FolderMeasured{c.result, id_of('1'), 1});
    Effects expected;
    if (c.expect & kSave) expected.push_back(save_of(core));
    if (c.expect & kGate) expected.push_back(gate_of(core));
    if (c.expect & kRender) expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;
    EXPECT_EQ(card_of(core.view(), '1').folder->size, c.size_text) << c.what;
    EXPECT_EQ(core.registry().devices[0].folder_size, c.size_after) << c.what;
    // An answer uses up its serial, so the same event again changes nothing, not even for the
    // failures.
    EXPECT_EQ(core.handle(event::FolderMeasured{c.result, id_of('1'), 1}), Effects{}) << c.what << ": applied twice";
  }

  // An unavailable folder ends the session and the pause: the gate has the device without both.
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone, 7)}});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
  core.handle(event::DiskFull{id_of('1'), kPhone, 1'000, 10'000'000'000, at(kStart + 2)});
  const Effects list = core.handle(event::FolderMeasured{{FolderMeasurement::Unavailable{}}, id_of('1'), 1});
  // There is no save: the stored folder and its size stay as they were, and only the session, the
  // gate and the view change.
  EXPECT_EQ(list, (Effects{effect::ExpireSession{id_of('1'), 70}, gate_of(core), render_of(core)}));
  // The entry itself remains, with its fingerprint, but has no folder and is not paused.
  EXPECT_EQ(*gate_entry(core.gate_entries(), '1'),
            (GateEntry{id_of('1'), std::nullopt, fp(1), false}));
  const ViewModel v = core.view();
  EXPECT_EQ(card_of(v, '1').state, DeviceState::Offline);
  EXPECT_FALSE(card_of(v, '1').folder->available);
  EXPECT_FALSE(v.devices.disk.has_value());
}

// Both kinds of failure follow the same timetable, so the loop runs one story for each with a
// fresh core.
TEST(AppFolders, AnUnreadableOrUnavailableFolderIsMeasuredAgainEvery30Seconds) {
  for (const FolderMeasurement& failure : {FolderMeasurement{FolderMeasurement::Unreadable{}},
                                           FolderMeasurement{FolderMeasurement::Unavailable{}}}) {
    AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
    core.handle(event::FolderMeasured{failure, id_of('1'), 1});  // at kStart
    // Every call sends a tick and so moves the core's clock; the order of the calls below matters.
    // Other effects of the tick are filtered out.
    const auto measures = [&](int64_t secs) {
      return effects_of<effect::MeasureFolder>(core.handle(event::Tick{at(secs), 60, tok(2)}));
    };
    // 29 s after the failure is one second too early; the check after it hits the 30 s mark
    // exactly.
    EXPECT_TRUE(measures(kStart + 29).empty());
    EXPECT_EQ(measures(kStart + 30), (std::vector<effect::MeasureFolder>{{id_of('1'), kPhone, 2}}));
    // Never twice at once: the answer is still outstanding.
    EXPECT_TRUE(measures(kStart + 90).empty());
    // The event carries no time, so the failure counts from the last tick, at 90 s. The next
    // attempt is due at 120 s, and 119 s is still too early.
    core.handle(event::FolderMeasured{failure, id_of('1'), 2});  // at kStart + 90
    EXPECT_TRUE(measures(kStart + 119).empty());
    // A clock that went back counts as due.
    EXPECT_EQ(measures(kStart + 10), (std::vector<effect::MeasureFolder>{{id_of('1'), kPhone, 3}}));
    // A readable size ends the retries, so even a tick much later asks for nothing.
    core.handle(event::FolderMeasured{{FolderMeasurement::Size{5}}, id_of('1'), 3});
    EXPECT_TRUE(measures(kStart + 500).empty());
  }
}

TEST(AppFolders, TheServerReportingAnUnavailableFolderStartsAMeasurement) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone), device('2', "Tab", 2)}});
  // The start-up measurement, serial 1, is still unanswered here, yet the report starts a new one
  // at once with serial 2. The timed retries, by contrast, wait for the outstanding answer.
  EXPECT_EQ(core.handle(event::FolderUnavailable{id_of('1')}), (Effects{effect::MeasureFolder{id_of('1'), kPhone, 2}}));
  // Tab has no folder to measure, and the id after it belongs to no device.
  EXPECT_EQ(core.handle(event::FolderUnavailable{id_of('2')}), Effects{});
  EXPECT_EQ(core.handle(event::FolderUnavailable{id_of('9')}), Effects{});
  AppCore before_start = configured({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  // Reports that arrive before Started are ignored, even for a device with a folder.
  EXPECT_EQ(before_start.handle(event::FolderUnavailable{id_of('1')}), Effects{});
}

// The folder is measured whichever serial closes, while saving, rendering and leaving the
// Receiving state need the serial of the open session.
TEST(AppSessions, ClosingASessionMeasuresTheFolderAgain) {
  struct Case {
    const char* what;
    uint64_t closed_serial;
    bool dirty;
    bool has_folder;
  };
  const Case cases[] = {
      {"current serial", 70, false, true},
      {"current serial, devices changed", 70, true, true},
      {"stale serial", 69, true, true},
      {"current serial, no folder", 70, false, false},
      {"stale serial, no folder", 69, false, false},
  };
  for (const Case& c : cases) {
    registry::Device d = c.has_folder ? with_folder(device('1', "Pixel", 1), kPhone) : device('1', "Pixel", 1);
    AppCore core = started({.devices = {d}});
    core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
    // Seen changes the device's data without saving it at once; closing the current session is
    // what writes it.
    if (c.dirty) core.handle(event::Seen{fp(1), at(kStart + 2)});
    const bool current = c.closed_serial == 70;
    const Effects list = core.handle(event::SyncClosed{id_of('1'), c.closed_serial});
    Effects expected;
    if (current && c.dirty) expected.push_back(save_of(core));
    if (c.has_folder) expected.push_back(effect::MeasureFolder{id_of('1'), kPhone, 2});
    if (current) expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;
    // After a stale close, serial 69 against 70, the device must still be receiving.
    EXPECT_EQ(card_of(core.view(), '1').state == DeviceState::Receiving, !current) << c.what;
  }
}

// Expiry is checked on ticks and reached at exactly 600 s of idling, counted for each device from
// its own session's last activity.
TEST(AppSessions, IdleSessionsExpireAfter600SecondsUnlessPaused) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone),
                                      with_folder(device('2', "Tab", 2), "/home/u/Tab")}});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 10), 70, 4});
  core.handle(event::SyncOpened{id_of('2'), at(kStart + 20), 80, 4});
  // Seen leaves a change to be saved but does not count as session activity: if it did, Pixel
  // would be idle for only 599 s at the first tick and would not expire.
  core.handle(event::Seen{fp(1), at(kStart + 20)});

  // Pixel has been idle for 609 s, Tab for 599 s and is due for a disk probe.
  const Effects first = core.handle(event::Tick{at(kStart + 619), 60, tok(2)});
  // Measurements and probes draw from one serial counter: start-up used 1 and 2, Pixel's new
  // measurement takes 3 and Tab's probe 4.
  EXPECT_EQ(first, (Effects{effect::ExpireSession{id_of('1'), 70}, save_of(core),
                            effect::MeasureFolder{id_of('1'), kPhone, 3},
                            effect::ProbeDisk{id_of('2'), "/home/u/Tab", 4}, render_of(core)}));
  // Tab reaches 620 - 20 = 600 s. The change from Seen was saved by the previous tick, so no save
  // appears this time.
  const Effects second = core.handle(event::Tick{at(kStart + 620), 60, tok(2)});
  EXPECT_EQ(second, (Effects{effect::ExpireSession{id_of('2'), 80}, effect::MeasureFolder{id_of('2'), "/home/u/Tab", 5},
                             render_of(core)}));

  // A paused device's session never idles out.
  AppCore paused = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  paused.handle(event::SyncOpened{id_of('1'), at(kStart + 10), 70, 4});
  paused.handle(event::DiskFull{id_of('1'), kPhone, 1'000, 10'000'000'000, at(kStart + 11)});
  // Only ExpireSession is looked for, because a tick can bring other effects for a paused device.
  EXPECT_TRUE(effects_of<effect::ExpireSession>(paused.handle(event::Tick{at(kStart + 100'000), 60, tok(2)})).empty());

  // A tick before the last activity moves it back to the tick.
  AppCore back = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  back.handle(event::SyncOpened{id_of('1'), at(kStart + 100), 70, 4});
  // This tick sets the last activity back from 100 s to 50 s, so expiry comes at 650 s instead of
  // 700 s.
  EXPECT_TRUE(effects_of<effect::ExpireSession>(back.handle(event::Tick{at(kStart + 50), 60, tok(2)})).empty());
  EXPECT_TRUE(effects_of<effect::ExpireSession>(back.handle(event::Tick{at(kStart + 649), 60, tok(2)})).empty());
  EXPECT_EQ(effects_of<effect::ExpireSession>(back.handle(event::Tick{at(kStart + 650), 60, tok(2)})),
            (std::vector<effect::ExpireSession>{{id_of('1'), 70}}));
}

// A report counts only with the open session's serial; otherwise neither the number of files left
// nor the activity time may change.
TEST(AppSessions, FileReceivedFollowsOnlyTheCurrentSession) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 3});
  EXPECT_EQ(card_of(core.view(), '1').status, "Receiving \u00B7 3 files left");
  // Reports one file left, which also switches the text to the singular.
  core.handle(event::FileReceived{id_of('1'), at(kStart + 590), 70, 1});
  EXPECT_EQ(card_of(core.view(), '1').status, "Receiving \u00B7 1 file left");
  // Serial 69 is stale, so its count of 0 is not shown. Its time is ignored too: had 591 s
  // counted, the tick at 1,190 s would find only 599 s of idling.
  EXPECT_EQ(core.handle(event::FileReceived{id_of('1'), at(kStart + 591), 69, 0}), Effects{});
  EXPECT_EQ(card_of(core.view(), '1').status, "Receiving \u00B7 1 file left");
  // The upload counted as activity: the session idles out 600 s after it.
  EXPECT_TRUE(effects_of<effect::ExpireSession>(core.handle(event::Tick{at(kStart + 1189), 60, tok(2)})).empty());
  // 1,190 - 590 = 600 s since the accepted upload, the first tick at which the session may end.
  EXPECT_FALSE(effects_of<effect::ExpireSession>(core.handle(event::Tick{at(kStart + 1190), 60, tok(2)})).empty());
}

}  // namespace
}  // namespace app_test
