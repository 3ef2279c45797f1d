// The disk space watch through AppCore::handle: probes of busy and paused devices, pausing and
// resuming at the two thresholds, the server's own reports and the low-disk banner's repaints.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

const std::string kPhone = "/home/u/Phone";
constexpr uint64_t kTotal = 1'000'000'000'000;

ports::DiskSpace space(uint64_t free) { return {free, kTotal}; }

// A started core whose one device has a folder and an open session, with a probe asked for by
// the tick 30 s after the session opened: serial 2.
AppCore probing_core(bool paused) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone, 5)}});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
  if (paused) core.handle(event::DiskFull{id_of('1'), kPhone, 1'500'000'000, kTotal, at(kStart + 1)});
  const Effects tick = core.handle(event::Tick{at(kStart + 31), 60, tok(2)});
  EXPECT_EQ(effects_of<effect::ProbeDisk>(tick), (std::vector<effect::ProbeDisk>{{id_of('1'), kPhone, 2}}));
  return core;
}

TEST(AppDisk, ProbesPauseAndResumeAtTheirThresholds) {
  enum Answer { kNothing, kGateAndRender, kRenderOnly };
  struct Case {
    bool paused;
    uint64_t free;
    Answer answer;
    bool paused_after;
  };
  const Case cases[] = {
      {false, 1'999'999'999, kGateAndRender, true},
      {false, 2'000'000'000, kNothing, false},
      {true, 1'500'000'000, kNothing, true},      // the figures it already shows
      {true, 1'000'000'000, kRenderOnly, true},   // a banner with new figures
      {true, 2'511'999'999, kRenderOnly, true},
      {true, 2'512'000'000, kGateAndRender, false},
  };
  for (const Case& c : cases) {
    AppCore core = probing_core(c.paused);
    const Effects list = core.handle(event::DiskProbed{space(c.free), id_of('1'), 2});
    Effects expected;
    if (c.answer == kGateAndRender) expected.push_back(gate_of(core));
    if (c.answer != kNothing) expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.paused << " " << c.free;
    EXPECT_EQ(gate_entry(core.gate_entries(), '1')->paused, c.paused_after) << c.free;
    const DeviceCard& card = card_of(core.view(), '1');
    EXPECT_EQ(card.state, c.paused_after ? DeviceState::Paused : DeviceState::Receiving) << c.free;
    EXPECT_EQ(core.view().devices.disk.has_value(), c.paused_after) << c.free;
    // The answer counts once.
    EXPECT_EQ(core.handle(event::DiskProbed{space(1), id_of('1'), 2}), Effects{}) << c.free;
  }
}

TEST(AppDisk, AProbeWithoutFiguresMeasuresAPausedFolderAndLeavesTheRestAlone) {
  AppCore running = probing_core(false);
  EXPECT_EQ(running.handle(event::DiskProbed{std::nullopt, id_of('1'), 2}), Effects{});

  AppCore paused = probing_core(true);
  EXPECT_EQ(paused.handle(event::DiskProbed{std::nullopt, id_of('1'), 1}), Effects{});  // stale serial
  EXPECT_EQ(paused.handle(event::DiskProbed{std::nullopt, id_of('1'), 2}),
            (Effects{effect::MeasureFolder{id_of('1'), kPhone, 3}}));
  EXPECT_TRUE(gate_entry(paused.gate_entries(), '1')->paused);
}

TEST(AppDisk, TheServersReportPausesWithoutThresholdAndSupersedesAProbe) {
  AppCore core = probing_core(false);
  const event::DiskFull report{id_of('1'), kPhone + "/", 2'100'000'000, kTotal, at(kStart + 40)};
  const Effects first = core.handle(report);
  EXPECT_EQ(first, (Effects{gate_of(core), render_of(core)}));
  EXPECT_EQ(core.handle(report), Effects{});
  // The probe in flight no longer counts; the next one comes 30 s after the report.
  EXPECT_EQ(core.handle(event::DiskProbed{space(900'000'000'000), id_of('1'), 2}), Effects{});
  EXPECT_TRUE(effects_of<effect::ProbeDisk>(core.handle(event::Tick{at(kStart + 69), 60, tok(2)})).empty());
  EXPECT_EQ(effects_of<effect::ProbeDisk>(core.handle(event::Tick{at(kStart + 70), 60, tok(2)})),
            (std::vector<effect::ProbeDisk>{{id_of('1'), kPhone, 3}}));
  // New figures from the server repaint the banner only.
  const Effects lower = core.handle(event::DiskFull{id_of('1'), kPhone, 1'000'000'000, kTotal, at(kStart + 71)});
  EXPECT_EQ(lower, Effects{render_of(core)});

  struct Refused {
    const char* what;
    std::string folder;
    std::function<void(AppCore&)> before;
  };
  const Refused refused[] = {
      {"another folder", "/home/u/Old", [](AppCore&) {}},
      {"unavailable folder", kPhone,
       [](AppCore& c) { c.handle(event::FolderMeasured{{FolderMeasurement::Unavailable{}}, id_of('1'), 1}); }},
      {"unknown device", kPhone, [](AppCore& c) { c.handle(event::ConfirmRemove{}); }},
  };
  for (const Refused& r : refused) {
    AppCore fresh = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
    fresh.handle(event::AskRemove{id_of('1')});
    r.before(fresh);
    fresh.handle(event::CancelRemove{});
    EXPECT_EQ(fresh.handle(event::DiskFull{id_of('1'), r.folder, 1, kTotal, at(kStart + 1)}), Effects{}) << r.what;
  }
  AppCore no_folder = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(no_folder.handle(event::DiskFull{id_of('1'), kPhone, 1, kTotal, at(kStart + 1)}), Effects{});
  AppCore not_started = configured({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  EXPECT_EQ(not_started.handle(event::DiskFull{id_of('1'), kPhone, 1, kTotal, at(kStart + 1)}), Effects{});
}

TEST(AppDisk, ProbesComeEvery30SecondsWhileASessionIsOpenOrTheDeviceIsPaused) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone), with_folder(device('2', "Tab", 2), "/t")}});
  const auto probes = [&](int64_t secs) {
    std::vector<uint64_t> serials;
    for (const auto& p : effects_of<effect::ProbeDisk>(core.handle(event::Tick{at(secs), 60, tok(2)}))) {
      serials.push_back(p.serial);
    }
    return serials;
  };
  // Neither a session nor a pause: never probed.
  EXPECT_TRUE(probes(kStart + 100).empty());
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 100), 70, 4});
  EXPECT_TRUE(probes(kStart + 129).empty());
  EXPECT_EQ(probes(kStart + 130), std::vector<uint64_t>{3});
  // Not again while the probe is in flight, and 30 s after it was asked for once it is answered.
  EXPECT_TRUE(probes(kStart + 170).empty());
  core.handle(event::DiskProbed{space(900'000'000'000), id_of('1'), 3});
  EXPECT_EQ(probes(kStart + 171), std::vector<uint64_t>{4});
  // An abandoned probe frees the device for the next due tick.
  EXPECT_EQ(core.handle(event::ProbeAbandoned{id_of('1'), 3}), Effects{});
  EXPECT_TRUE(probes(kStart + 200).empty());
  EXPECT_EQ(core.handle(event::ProbeAbandoned{id_of('1'), 4}), Effects{});
  EXPECT_EQ(probes(kStart + 201), std::vector<uint64_t>{5});
  // The clock going back counts as due.
  core.handle(event::DiskProbed{space(900'000'000'000), id_of('1'), 5});
  EXPECT_EQ(probes(kStart + 150), std::vector<uint64_t>{6});

  // A paused device is probed through its pause, the session closed or not.
  core.handle(event::DiskFull{id_of('2'), "/t", 1, kTotal, at(kStart + 150)});
  EXPECT_EQ(probes(kStart + 180), std::vector<uint64_t>{7});
}

TEST(AppDisk, CheckAgainProbesEveryPausedDeviceWithoutAProbeInFlight) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone),
                                      with_folder(device('2', "Tab", 2), "/t"),
                                      with_folder(device('3', "Fold", 3), "/f")}});
  EXPECT_EQ(core.handle(event::CheckDiskAgain{}), Effects{});
  core.handle(event::DiskFull{id_of('1'), kPhone, 1, kTotal, at(kStart + 1)});
  core.handle(event::DiskFull{id_of('2'), "/t", 1, kTotal, at(kStart + 1)});
  core.handle(event::SyncOpened{id_of('3'), at(kStart + 1), 70, 4});
  // The tick 30 s later probes all three; Tab answers and stays paused.
  EXPECT_EQ(effects_of<effect::ProbeDisk>(core.handle(event::Tick{at(kStart + 31), 60, tok(2)})).size(), 3u);
  core.handle(event::DiskProbed{space(1), id_of('2'), 5});
  // Checking again ignores the 30 s spacing and only probes paused devices.
  EXPECT_EQ(core.handle(event::CheckDiskAgain{}), (Effects{effect::ProbeDisk{id_of('2'), "/t", 7}}));
  EXPECT_EQ(core.handle(event::CheckDiskAgain{}), Effects{});
}

TEST(AppDisk, AResumedSessionIdlesOutOnly600SecondsAfterTheResume) {
  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), kPhone)}});
  core.handle(event::SyncOpened{id_of('1'), at(kStart + 1), 70, 4});
  core.handle(event::DiskFull{id_of('1'), kPhone, 1, kTotal, at(kStart + 10)});
  const Effects late = core.handle(event::Tick{at(kStart + 1000), 60, tok(2)});
  EXPECT_TRUE(effects_of<effect::ExpireSession>(late).empty());
  ASSERT_EQ(effects_of<effect::ProbeDisk>(late).size(), 1u);
  const uint64_t serial = effects_of<effect::ProbeDisk>(late)[0].serial;
  const Effects resumed = core.handle(event::DiskProbed{space(3'000'000'000), id_of('1'), serial});
  EXPECT_EQ(resumed, (Effects{gate_of(core), render_of(core)}));
  EXPECT_TRUE(effects_of<effect::ExpireSession>(core.handle(event::Tick{at(kStart + 1599), 60, tok(2)})).empty());
  EXPECT_EQ(effects_of<effect::ExpireSession>(core.handle(event::Tick{at(kStart + 1600), 60, tok(2)})),
            (std::vector<effect::ExpireSession>{{id_of('1'), 70}}));
}

}  // namespace
}  // namespace app_test
