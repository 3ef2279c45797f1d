/*
 * Exercises free-space probes run as background jobs, from the request through the disk port's
 * answer to the event that the recorder sees. The probe tests call start() first, send requests
 * through background(), and wait on the recorder before they read events. The set behind
 * hung_probes() links the requests: while a device is in it, a further request for that device is
 * refused without a port call. Tests that hang the disk later call release(), which lets the stuck
 * call end and the device leave the set. The last test stands apart and checks how durations are
 * written in log fields.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/jobs/blocking.hpp"
#include "desktop/jobs_fixture.hpp"

namespace jobs_test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class ProbeJob : public JobsBench {};

TEST_F(ProbeJob, AnswersWithTheSpaceAndTheGenerationAndFreesTheDevice) {
  start();
  disk->answer(DiskSpace{123, 456});
  // The serial 41 is the caller's own number and comes back unchanged in the event, so an answer
  // can be matched to its request.
  background().probe(device('a'), base.path(), 41);
  ASSERT_TRUE(all_done());
  const auto probed = recorder.of<app::event::DiskProbed>();
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].space, (DiskSpace{123, 456}));
  EXPECT_EQ(probed[0].device_id, device('a'));
  EXPECT_EQ(probed[0].serial, 41u);
  EXPECT_FALSE(workers->hung_probes()->contains(device('a').str()));

  // A folder the port cannot read gives no space; the device is free again at once.
  disk->answer(std::nullopt);
  background().probe(device('a'), base.path() / "gone", 42);
  ASSERT_TRUE(all_done());
  // The recorder keeps the first answer, so the second one is found at index 1.
  ASSERT_EQ(recorder.of<app::event::DiskProbed>().size(), 2u);
  EXPECT_EQ(recorder.of<app::event::DiskProbed>()[1].space, std::nullopt);
  EXPECT_EQ(recorder.of<app::event::DiskProbed>()[1].serial, 42u);
}

TEST_F(ProbeJob, AHungProbeTimesOutStaysHungRefusesAtOnceAndIsFreeAfterTheCallReturns) {
  probe_timeout = 150ms;
  start();
  holvane_base::log::ScopedCapture logs;
  const fs::path dead = base.path() / "dead mount";
  disk->hang(dead);

  const auto asked = Steady::now();
  background().probe(device('a'), dead, 1);
  ASSERT_TRUE(recorder.wait_events(1));
  // The clock was read before the request, so the elapsed time covers the whole wait; less than
  // 150 ms would mean the probe was given up too early.
  EXPECT_GE(Steady::now() - asked, 150ms);
  auto abandoned = recorder.of<app::event::ProbeAbandoned>();
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0].serial, 1u);
  const auto warned = logs.with_message("a disk probe did not answer in time");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "holvane_desktop::shell");
  EXPECT_EQ(warned[0].field("device_id"), device('a').str());
  EXPECT_EQ(warned[0].field("timeout"), "150ms");
  // The time-out ends the waiting, not the port call: the device stays in the set, and this is
  // what makes the next request a refusal.
  EXPECT_TRUE(workers->hung_probes()->contains(device('a').str()));

  // Refused at once while the call hangs: no second call, no log line, the probe's generation.
  logs.clear();
  const auto refused_at = Steady::now();
  background().probe(device('a'), dead, 2);
  ASSERT_TRUE(recorder.wait_events(2));
  // The bound of 100 ms lies below the 150 ms time-out, so a request that waited for a second
  // time-out would fail here.
  EXPECT_LT(Steady::now() - refused_at, 100ms);
  EXPECT_EQ(recorder.of<app::event::ProbeAbandoned>().back().serial, 2u);
  EXPECT_EQ(disk->calls(), 1);
  EXPECT_TRUE(logs.events().empty());

  // Another device's probe is not held up by the hung one.
  background().probe(device('b'), base.path(), 3);
  ASSERT_TRUE(recorder.wait_events(3));
  ASSERT_EQ(recorder.of<app::event::DiskProbed>().size(), 1u);
  EXPECT_EQ(recorder.of<app::event::DiskProbed>()[0].device_id, device('b'));

  // The server's one short-I/O thread, which uploads use, is not the one the hung call holds.
  std::atomic<bool> upload_ran{false};
  // The task must run within a second while the probe of device a is still stuck; if the hung call
  // held this thread, the flag would stay false.
  ASSERT_TRUE(runtime->short_io().post([&] { upload_ran = true; }));
  EXPECT_TRUE(test_support::eventually([&] { return upload_ran.load(); }, 1s));

  // When the call returns its late answer is dropped and the device is free for a new probe.
  disk->release();
  // release() only lets the call go on. A request sent before the device has left the set would be
  // refused, so the test waits for that first.
  ASSERT_TRUE(test_support::eventually([&] { return !workers->hung_probes()->contains(device('a').str()); }));
  background().probe(device('a'), dead, 4);
  ASSERT_TRUE(all_done());
  const auto probed = recorder.of<app::event::DiskProbed>();
  // One answer is device b's and one is the new probe of device a; a late answer to serial 1 would
  // make three.
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[1].device_id, device('a'));
  EXPECT_EQ(probed[1].serial, 4u);
  // One event for each request: abandoned for serials 1 and 2, probed for 3 and 4.
  EXPECT_EQ(recorder.events().size(), 4u);
}

TEST_F(ProbeJob, TwoRequestsForOneDeviceInOneBatchRunOneProbe) {
  start();
  const fs::path slow = base.path() / "slow";
  disk->hang(slow);
  jobs::Background batch = background();
  batch.probe(device('a'), slow, 1);
  batch.probe(device('a'), slow, 2);
  ASSERT_TRUE(recorder.wait_events(1));
  // The first call still holds the device, so the second request is refused at once and its event
  // comes first, although it was asked second.
  EXPECT_EQ(recorder.of<app::event::ProbeAbandoned>().at(0).serial, 2u);
  // Released within its time-out, the first probe still gives a real answer under serial 1.
  disk->release();
  ASSERT_TRUE(all_done());
  ASSERT_EQ(recorder.of<app::event::DiskProbed>().size(), 1u);
  EXPECT_EQ(recorder.of<app::event::DiskProbed>()[0].serial, 1u);
  EXPECT_EQ(disk->calls(), 1);
}

TEST_F(ProbeJob, APortThatFailsGivesThePanicLineAndNoSpace) {
  start();
  holvane_base::log::ScopedCapture logs;
  // A throwing port must still lead to an event and a free device; otherwise the request would
  // stay unanswered and later ones would be refused.
  disk->throw_next(1);
  background().probe(device('a'), base.path(), 9);
  ASSERT_TRUE(all_done());
  const auto probed = recorder.of<app::event::DiskProbed>();
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].space, std::nullopt);
  EXPECT_EQ(probed[0].serial, 9u);
  const auto panicked = logs.with_message("probing the free space of a download folder panicked");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, holvane_base::log::Level::Error);
  EXPECT_TRUE(panicked[0].fields.empty());
  EXPECT_FALSE(workers->hung_probes()->contains(device('a').str()));
}

TEST_F(ProbeJob, ShutdownStaysBoundedWhileAProbeHangs) {
  probe_timeout = 50ms;
  start();
  const fs::path dead = base.path() / "dead";
  disk->hang(dead);
  background().probe(device('a'), dead, 1);
  ASSERT_TRUE(all_done());  // answered by the time-out
  // The straggler count does not belong to this test's workers alone, so it is compared with its
  // value before the shutdown.
  const unsigned before = holvane_server::runtime::stragglers();
  const auto t0 = Steady::now();
  // False tells that a call outlived the 300 ms; the looser bound of 2 s below leaves room for a
  // slow machine.
  EXPECT_FALSE(workers->shutdown(300ms));
  EXPECT_LT(Steady::now() - t0, 2s);
  EXPECT_EQ(holvane_server::runtime::stragglers(), before + 1);
  disk->release();  // the straggler ends on its own
  EXPECT_TRUE(test_support::eventually([&] { return !workers->hung_probes()->contains(device('a').str()); }));
}

// The largest unit that gives at least 1 is used, with a fraction only where needed: 1500 ms
// becomes 1.5s, while 150 ms stays in milliseconds.
TEST(DurationText, WritesWaitsAsLogFieldsShowThem) {
  EXPECT_EQ(jobs::duration_text(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(jobs::duration_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(jobs::duration_text(std::chrono::milliseconds(150)), "150ms");
  EXPECT_EQ(jobs::duration_text(std::chrono::microseconds(2500)), "2.5ms");
  EXPECT_EQ(jobs::duration_text(std::chrono::nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace jobs_test
