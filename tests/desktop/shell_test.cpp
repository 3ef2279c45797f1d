// The shell's dispatch and effect execution, posting to the UI thread, and the gate bridge's
// waits and coalescing, on a real shell with fake ports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/registry.hpp"
#include "desktop/shell.hpp"
#include "server/runtime.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using holvane_core::protocol::device::PairOutcome;
using holvane_core::registry::DeviceId;
namespace gate = holvane_server::gate;

holvane_core::protocol::Fingerprint fp(uint8_t fill) {
  holvane_core::protocol::Fingerprint f{};
  f.fill(fill);
  return f;
}

const std::string kId = "0123456789abcdef0123456789abcdef";

app::GateEntry entry(const std::string& id, uint8_t fill) { return {*DeviceId::parse(id), std::nullopt, fp(fill), false}; }

holvane_core::protocol::device::ValidPairRequest pair_request(const holvane_core::protocol::TokenBytes& token) {
  return {.name = "Rig phone", .model = "Pixel 8", .android_version = "14", .token = token,
          .kind = holvane_core::protocol::device::DeviceKind::Phone};
}

TEST(ShellDispatch, SecondPassRunsInItsOrderWithTheLastOfEachKeptKindAndFlagsOnce) {
  ShellRig rig({{kId, fp(1)}});
  rig.store->watched = fp(1);
  ASSERT_TRUE(rig.gate->is_paired(fp(1)));
  holvane_core::registry::RegistrySnapshot one;
  one.devices.push_back({.id = kId, .fingerprint = holvane_core::protocol::fingerprint_hex(fp(1))});
  // Quit stands first yet has to run last, and of two saves or two gate lists the later one
  // counts. Thirteen effects come down to six calls; a "save:1" among them would show that the
  // earlier list was used.
  std::vector<app::Effect> effects = {
      app::effect::Quit{},
      app::effect::Render{},
      app::effect::ApplyLanguage{holvane_core::i18n::Lang::De},
      app::effect::ShowWindow{},
      app::effect::SaveDevices{one},
      app::effect::UpdateGate{{entry(kId, 1)}},
      app::effect::ShowWindow{},
      app::effect::SaveDevices{holvane_core::registry::RegistrySnapshot{}},
      app::effect::UpdateGate{{}},
      app::effect::OpenAbout{},
      app::effect::OpenAbout{},
      app::effect::AnswerClose{},
      app::effect::Quit{},
  };
  rig.calls->take();
  EXPECT_TRUE(shell::AppShell::execute(rig.cell(), std::move(effects)));
  // Render and language at once in list order; then the gate (already without the device when the
  // last list is saved), the save once, the window, the About window and the quit once each.
  EXPECT_EQ(rig.calls->take(), (std::vector<std::string>{"render", "texts:de", "save:0:revoked", "show", "about", "exit"}));
  EXPECT_FALSE(rig.gate->is_paired(fp(1)));

  // The reverse order of a language change and a view.
  EXPECT_FALSE(shell::AppShell::execute(rig.cell(), {app::effect::ApplyLanguage{holvane_core::i18n::Lang::Fr}, app::effect::Render{}}));
  EXPECT_EQ(rig.calls->take(), (std::vector<std::string>{"texts:fr", "render"}));
  // Nothing to do: nothing done.
  EXPECT_FALSE(shell::AppShell::execute(rig.cell(), {}));
  EXPECT_TRUE(rig.calls->take().empty());
}

TEST(ShellDispatch, ANestedDispatchChangesNothingAndRunsOnTheNextTurn) {
#ifndef NDEBUG
  GTEST_SKIP() << "a nested dispatch asserts in debug builds";
#endif
  auto logs = LogCapture::install();
  ShellRig rig;
  std::optional<bool> nested;
  size_t seen_during = 0;
  // The hook runs while execute is rendering, so the dispatch inside it starts while the shell is
  // held.
  rig.window->on_render = [&] {
    // The event that runs on the next turn may render again; without this line such a render would
    // start another dispatch.
    if (nested) return;
    nested = shell::AppShell::dispatch_inner(rig.cell(), app::event::CancelRemove{});
    // Read as soon as the nested call returns: zero means that the event did not reach the
    // observer during that call and was only queued.
    seen_during = rig.recorder->of<app::event::CancelRemove>().size();
  };
  shell::AppShell::execute(rig.cell(), {app::effect::Render{}});
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(*nested);
  EXPECT_EQ(seen_during, 0u);
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::CancelRemove>().size() == 1; }));
  EXPECT_EQ(logs->with("a dispatch started while another held the shell; it runs on the next turn of the event loop").size(), 1u);
}

TEST(ShellPosting, PostsFromEightThreadsDispatchOnceEachOnTheUiThreadAndDropAfterTheLoop) {
  ShellRig rig;
  const shell::bridge::RemoteShell remote(rig.shell().shell_id());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([remote] {
      for (int i = 0; i < kEach; ++i) remote.post("the tray's news", app::event::CancelRemove{});
    });
  }
  for (auto& t : threads) t.join();
  // The threads are joined before the first turn of the loop, so all 400 posts, 8 times 50, are
  // queued by now. The >= ends the wait even on a surplus, and the short pump after it gives
  // doubled posts time to show before the exact check.
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::CancelRemove>().size() >= kThreads * kEach; }));
  pump([] { return false; }, 50ms);
  EXPECT_EQ(rig.recorder->of<app::event::CancelRemove>().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(rig.recorder->on_ui_thread);

  shell::bridge::end_event_loop();
  std::thread late([&] { EXPECT_FALSE(shell::bridge::post_event(remote.id(), "the tray's news", app::event::CancelRemove{})); });
  late.join();
  pump([] { return false; }, 50ms);
  EXPECT_EQ(rig.recorder->of<app::event::CancelRemove>().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ShellPosting, AQueuedClosureWhoseDestructorPostsIsDroppedWithoutADeadlock) {
  qt();
  shell::bridge::open_event_loop();
  struct PostsWhenDropped {
    // Shared, so that the result can be read after the object is gone. The test copies the pointer
    // before the move below empties the probe.
    std::shared_ptr<std::optional<bool>> inner = std::make_shared<std::optional<bool>>();
    ~PostsWhenDropped() {
      // A moved-from object has a null pointer and does not post, so the moves on the way into the
      // queue leave no result; just the final holder does.
      if (inner) *inner = shell::bridge::post_closure([] {});
    }
    PostsWhenDropped() = default;
    PostsWhenDropped(PostsWhenDropped&& o) noexcept : inner(std::move(o.inner)) {}
  };
  PostsWhenDropped probe;
  auto inner = probe.inner;
  bool ran = false;
  ASSERT_TRUE(shell::bridge::post_closure([p = std::move(probe), &ran] { ran = true; }));
  // Dropping the queued closure destroys its captures, and the probe's destructor posts again from
  // within this call. If the queue were emptied under the lock that posting takes, the thread
  // would block on itself.
  shell::bridge::end_event_loop();
  EXPECT_FALSE(ran);
  // A value proves that the destructor ran; the false inside it proves that its post was refused,
  // as the loop was already closed.
  ASSERT_TRUE(inner->has_value());
  EXPECT_FALSE(**inner);
}

TEST(ShellPosting, AFailingDispatchIsLoggedWithItsLabelAndTheNextPostRuns) {
  auto logs = LogCapture::install();
  ShellRig rig;
  const shell::bridge::RemoteShell remote(rig.shell().shell_id());
  // The observer throws before it stores the event, so the first CancelRemove is missing from the
  // record and CancelQuit shows that the queue went on.
  rig.recorder->throw_once = true;
  remote.post("a tray menu choice", app::event::CancelRemove{});
  remote.post("a tray menu choice", app::event::CancelQuit{});
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::CancelQuit>().size() == 1; }));
  EXPECT_TRUE(rig.recorder->of<app::event::CancelRemove>().empty());
  const auto errors = logs->with("a tray menu choice panicked");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].target, "holvane_desktop::shell::bridge");
  // A second failure is reported again: the shell is not held after the first.
  rig.recorder->throw_once = true;
  remote.post("a tray menu choice", app::event::CancelRemove{});
  remote.post("a tray menu choice", app::event::CancelQuit{});
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::CancelQuit>().size() == 2; }));
}

// --- the gate bridge ----------------------------------------------------------------------------

TEST(GateBridge, APairAttemptTheCoreAnswersAtOnceGetsThatAnswer) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell().start());
  // The token is made up, not the one on screen, so the core refuses it within the dispatch and no
  // wait is left open.
  auto pending = rig.gate->pair(pair_request({9, 9, 9, 9, 9, 9}), fp(4));
  EXPECT_EQ(await(pending), PairOutcome{PairOutcome::InvalidToken{}});
  const auto attempts = rig.recorder->of<app::event::PairAttempt>();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].pending_id, 1u);
  EXPECT_EQ(attempts[0].fingerprint, fp(4));
  EXPECT_EQ(attempts[0].device_id.str().size(), 32u);
  // Leaves time for a late PairAbandoned: the end of an answered wait must not be reported as a
  // dropped one.
  pump([] { return false; }, 50ms);
  EXPECT_TRUE(rig.recorder->of<app::event::PairAbandoned>().empty());
}

TEST(GateBridge, AWaitDroppedByThePhoneOrNeverStartedIsAbandoned) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell().start());
  for (const bool dispatched_first : {true, false}) {
    SCOPED_TRACE(dispatched_first);
    // An optional, so that reset() can destroy the Pending at a chosen moment; its destruction is
    // what has to report the wait as abandoned.
    std::optional<gate::Pending<PairOutcome>> pending(rig.gate->pair(pair_request(rig.token()), fp(5)));
    // pair() has only posted the attempt so far, so this count does not include it yet: 0 in the
    // first round, 1 in the second.
    const size_t before = rig.recorder->of<app::event::PairAttempt>().size();
    if (dispatched_first) {
      ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::PairAttempt>().size() > before; }));
    }
    pending.reset();
    // In the second round the attempt and its abandonment are both still queued here. They run in
    // the order of posting, so the newest attempt is the one whose id has to match.
    ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::PairAbandoned>().size() == (dispatched_first ? 1u : 2u); }));
    const auto attempts = rig.recorder->of<app::event::PairAttempt>();
    EXPECT_EQ(rig.recorder->of<app::event::PairAbandoned>().back().pending_id, attempts.back().pending_id);
  }
}

TEST(GateBridge, AnUnansweredWaitEndsUnavailableAtItsLimitAndIsAbandoned) {
  ShellRig rig({}, {.pair = 300ms, .unpair = 300ms});
  ASSERT_TRUE(rig.shell().start());
  auto pending = rig.gate->pair(pair_request(rig.token()), fp(6));
  std::chrono::milliseconds took{};
  EXPECT_EQ(await(pending, 5s, &took), PairOutcome{PairOutcome::Unavailable{}});
  // Allows 50 ms below the limit, because the measuring begins inside await, after pair() has
  // returned.
  EXPECT_GE(took, 250ms);
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::PairAbandoned>().size() == 1; }));
  EXPECT_EQ(rig.recorder->of<app::event::PairAbandoned>()[0].pending_id, 1u);
}

TEST(GateBridge, WithoutARunningLoopAPairIsUnavailableAtOnceAndStillTakesItsId) {
  ShellRig rig;
  shell::bridge::end_event_loop();
  auto first = rig.gate->pair(pair_request(rig.token()), fp(7));
  std::chrono::milliseconds took{};
  EXPECT_EQ(await(first, 1s, &took), PairOutcome{PairOutcome::Unavailable{}});
  EXPECT_LT(took, 500ms);
  auto unpair = rig.gate->unpair(fp(7));
  EXPECT_EQ(await(unpair, 1s), gate::UnpairOutcome::Failed);
  shell::bridge::open_event_loop();
  auto second = rig.gate->pair(pair_request({1, 1, 1, 1, 1, 1}), fp(7));
  ASSERT_TRUE(pump([&] { return !rig.recorder->of<app::event::PairAttempt>().empty(); }));
  // The refused pair took id 1 although no event carried it, so the first attempt that is
  // dispatched has id 2.
  EXPECT_EQ(rig.recorder->of<app::event::PairAttempt>()[0].pending_id, 2u);
}

TEST(GateBridge, CoalescedCountsCarryTheNewestAndArriveBeforeTheSessionCloses) {
  ShellRig rig;
  std::thread server([&] {
    rig.gate->seen(fp(2));
    rig.gate->seen(fp(2));
    // Three counts for serial 1, of which just the last, 24 shifted by 20 bits or 25165824, may
    // arrive. Serial 2 is kept apart and gives an event of its own.
    for (uint64_t mib : {8, 16, 24}) rig.gate->file_received(kId, 1, mib << 20);
    rig.gate->file_received(kId, 2, 5);
    rig.gate->sync_closed(kId, 1);
  });
  // Joined before the loop turns, so that the reports all meet a queue that has not run. Otherwise
  // an early dispatch could split a group and the numbers of events below would vary.
  server.join();
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::SyncClosed>().size() == 1; }));
  pump([] { return false; }, 50ms);
  EXPECT_EQ(rig.recorder->of<app::event::Seen>().size(), 1u);
  const auto received = rig.recorder->of<app::event::FileReceived>();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].serial, 1u);
  EXPECT_EQ(received[0].files_left, 24ull << 20);
  EXPECT_EQ(received[1].serial, 2u);
  // The event order: both counts, then the close.
  size_t closed_at = 0;
  size_t last_count_at = 0;
  // Walks the raw list because of() separates the kinds and loses the order between them. Both
  // positions start at 0, so a missing close fails the strict comparison as well.
  for (size_t i = 0; i < rig.recorder->events.size(); ++i) {
    if (std::holds_alternative<app::event::SyncClosed>(rig.recorder->events[i])) closed_at = i;
    if (std::holds_alternative<app::event::FileReceived>(rig.recorder->events[i])) last_count_at = i;
  }
  EXPECT_LT(last_count_at, closed_at);
  // A seen after the first one ran posts again.
  rig.gate->seen(fp(2));
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::Seen>().size() == 2; }));
}

TEST(GateBridge, AnUnpairIsAcknowledgedOnlyAfterItsDispatch) {
  ShellRig rig;
  auto pending = rig.gate->unpair(fp(3));
  boost::asio::io_context io;
  std::optional<gate::UnpairOutcome> outcome;
  // The expected count is 1 and a premature answer would give 0, so 99 marks a value that was not
  // set.
  size_t dispatched_when_answered = 99;
  // Not run through await, because the count has to be read in the coroutine at the moment the
  // answer arrives. Read after the pumping, a dispatch that came too late could look the same.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await pending.wait();
        dispatched_when_answered = rig.recorder->of<app::event::Unpair>().size();
      },
      boost::asio::detached);
  ASSERT_TRUE(pump([&] {
    io.poll();
    return outcome.has_value();
  }));
  EXPECT_EQ(*outcome, gate::UnpairOutcome::Acknowledged);
  EXPECT_EQ(dispatched_when_answered, 1u);
}

TEST(TrayBridge, PostsTheTraysNewsAndItsChoicesToTheShell) {
  auto logs = LogCapture::install();
  ShellRig rig;
  ASSERT_TRUE(rig.shell().start());
  const shell::bridge::TrayBridge tray(std::nullopt, shell::bridge::RemoteShell(rig.shell().shell_id()));
  // The news goes true, true, false: three events reach the shell, but the log has one line for
  // each state, so the repeated true adds none.
  std::thread from_tray([&] {
    tray.host_changed(true);
    tray.host_changed(true);
    tray.host_changed(false);
    tray.action(ports::TrayAction::Quit);
  });
  from_tray.join();
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::TrayChoice>().size() == 1; }));
  EXPECT_EQ(rig.recorder->of<app::event::TrayHostChanged>().size(), 3u);
  EXPECT_EQ(logs->with("the system tray shows the icon").size(), 1u);
  EXPECT_EQ(logs->with("no system tray is available; closing the window will ask before quitting").size(), 1u);
  const auto calls = rig.calls->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "exit"), calls.end());
}

TEST(ShellTimers, TheTickComesAboutASecondAfterTheStart) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell().start());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump([&] { return !rig.recorder->of<app::event::Tick>().empty(); }, 5s));
  // The clock is read after start() has returned, when the timer may already be running, so
  // slightly less than a second is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  const auto events = rig.recorder->events;
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::event::Started>(events[0]));
}

// A disk probe whose call blocks for one folder until released; any other folder answers at once.
class HangingDisk final : public ports::DiskProbe {
 public:
  explicit HangingDisk(std::filesystem::path hung) : hung_(std::move(hung)) {}
  std::optional<ports::DiskSpace> space(const std::filesystem::path& folder) const override {
    if (folder != hung_) return ports::DiskSpace{5'000'000'000, 9'000'000'000};
    std::unique_lock lock(mutex_);
    // The predicate covers a spurious wake-up and a release() that came before the wait; in the
    // second case the call does not block at all.
    released_cv_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::filesystem::path hung_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
};

// The executor's probes run on the background jobs with the setup's time-out: a hung call answers
// ProbeAbandoned at its time-out, holds only its own device, and the shutdown stays bounded.
TEST(ShellJobs, AHungProbeHoldsOnlyItsDeviceAndTheShutdownStaysBounded) {
  const std::filesystem::path hung = "/nonexistent/hung";
  // The test keeps its own reference, so it can still release the hung call after the shell is
  // gone.
  auto disk = std::make_shared<HangingDisk>(hung);
  ShellRig rig({}, {}, [&](shell::ShellSetup& setup) {
    setup.disk_probe = disk;
    setup.job_timeouts.probe_disk = 200ms;
  });
  const auto a = holvane_core::registry::DeviceId::parse(std::string(32, 'a'));
  const auto b = holvane_core::registry::DeviceId::parse(std::string(32, 'b'));
  ASSERT_TRUE(a && b);
  // Serial 1 hangs for device a while serial 2 answers at once for b. If probes ran strictly one
  // after another, b's answer could not come before a's time-out.
  shell::AppShell::execute(rig.cell(), {app::effect::ProbeDisk{*a, hung, 1}, app::effect::ProbeDisk{*b, rig.data.path(), 2}});
  ASSERT_TRUE(pump([&] { return !rig.recorder->of<app::event::DiskProbed>().empty(); }, 2s));
  EXPECT_EQ(rig.recorder->of<app::event::DiskProbed>()[0].serial, 2u);
  EXPECT_TRUE(rig.recorder->of<app::event::ProbeAbandoned>().empty());
  ASSERT_TRUE(pump([&] { return !rig.recorder->of<app::event::ProbeAbandoned>().empty(); }, 2s));
  EXPECT_EQ(rig.recorder->of<app::event::ProbeAbandoned>()[0].serial, 1u);

  // The call still hangs: the device's next probe is refused at once.
  shell::AppShell::execute(rig.cell(), {app::effect::ProbeDisk{*a, hung, 3}});
  // The 100 ms limit is shorter than the 200 ms time-out, so an event within it has to come from
  // an immediate refusal.
  ASSERT_TRUE(pump([&] { return rig.recorder->of<app::event::ProbeAbandoned>().size() == 2; }, 100ms));
  EXPECT_EQ(rig.recorder->of<app::event::ProbeAbandoned>()[1].serial, 3u);
  ASSERT_TRUE(pump([&] { return rig.shell().pending_jobs().count() == 0; }, 1s));

  // The counter may already hold stragglers of earlier tests, so the check below is relative to
  // this reading.
  const unsigned before = holvane_server::runtime::stragglers();
  const auto t0 = std::chrono::steady_clock::now();
  shell::bridge::end_event_loop();
  rig.the_shell.reset();
  // The hung call has not been released yet, so the shutdown has to give up on it at the bound;
  // the extra 1500 ms leaves room for the rest of the teardown.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, holvane_server::runtime::kShutdownBound + 1500ms);
  EXPECT_EQ(holvane_server::runtime::stragglers(), before + 1);
  disk->release();  // the straggler ends on its own
}

// Answers every folder dialog as cancelled and keeps the titles and parents it was given.
class RecordingPicker final : public ports::FolderPicker {
 public:
  void pick(const std::string& title, const std::string& parent, ports::FolderReply reply) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(title, parent);
    }
    // Called after the lock is released, so code run by the reply may use the picker again without
    // blocking.
    reply(std::nullopt);
  }
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> asked_;
};

// A folder dialog belongs to the window: the picker is given the window's name for a parent.
TEST(ShellJobs, AFolderDialogIsGivenTheWindowAsItsParent) {
  auto picker = std::make_shared<RecordingPicker>();
  ShellRig rig({}, {}, [&](shell::ShellSetup& setup) { setup.folder_picker = picker; });
  // Set after the rig is built, so the test passes only if the shell asks for the parent when the
  // dialog opens, not at creation.
  rig.window->parent = "x11:4a0000c";
  const auto a = holvane_core::registry::DeviceId::parse(std::string(32, 'a'));
  ASSERT_TRUE(a);
  shell::AppShell::execute(rig.cell(), {app::effect::PickFolder{*a, "Folder for Pixel 8"}});
  // Checked before any pumping: the picker is called within execute, while its answer is awaited
  // as an event of the loop.
  EXPECT_EQ(picker->asked(), (std::vector<std::pair<std::string, std::string>>{{"Folder for Pixel 8", "x11:4a0000c"}}));
  ASSERT_TRUE(pump([&] { return !rig.recorder->of<app::event::FolderPicked>().empty(); }, 2s));
}

TEST(ShellInputs, SystemLanguagesKeepTheirOrderWithoutRepeatsOrOverlongValues) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  };
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i ? ":" : "") + std::string("l") + std::to_string(i);
  std::vector<std::string> first32;
  for (int i = 0; i < 32; ++i) first32.push_back("l" + std::to_string(i));
  // In the first case the second "de" and the one from LANG are repeats. In the second an empty
  // LANGUAGE adds nothing and the 65-character LANG is left out. In the third the empty parts
  // before "nl" are skipped, LC_ALL adds "C" and LANG repeats "nl". The last has 40 distinct
  // entries, l0 to l39, of which the first 32 are kept, so LANG's "de" finds no room.
  const std::vector<Case> cases = {
      {"de:fr:de", std::nullopt, std::nullopt, "de", {"de", "fr"}},
      {"", std::nullopt, "it_IT.UTF-8", std::string(65, 'x'), {"it_IT.UTF-8"}},
      {"::nl", "C", std::nullopt, "nl", {"nl", "C"}},
      {many, std::nullopt, std::nullopt, "de", first32},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"LANGUAGE", &c.language}, {"LC_ALL", &c.lc_all}, {"LC_MESSAGES", &c.lc_messages}, {"LANG", &c.lang}};
    // Each case sets or unsets all four variables, so nothing left by the previous case or by the
    // machine's own environment gets in.
    for (const auto& [name, value] : vars) {
      if (*value) {
        ::setenv(name, (*value)->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(shell::system_languages(), c.expected);
  }
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

}  // namespace
