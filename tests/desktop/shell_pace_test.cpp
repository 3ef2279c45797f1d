// The pace of the views that a phone's progress renders: a burst of reports reaches the window a
// few times a second and always ends with its last view; everything else the effects do to the
// window keeps its order and is not held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/registry.hpp"
#include "desktop/shell/view_pace.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using holvane_core::registry::DeviceId;
using Clock = std::chrono::steady_clock;

const std::string kId = "0123456789abcdef0123456789abcdef";

holvane_core::protocol::Fingerprint fp(uint8_t fill) {
  holvane_core::protocol::Fingerprint f{};
  f.fill(fill);
  return f;
}

// A shell with one paired phone, started by hand (no timers, so no tick renders in between), its
// window showing a view older than the pace's interval.
class PacedRig : public ShellRig {
 public:
  PacedRig() : ShellRig({{kId, fp(1)}}) {
    window->on_render = [this] { renders.push_back(Clock::now()); };
    shell::AppShell::dispatch_inner(cell(), app::event::Started{Loopback().current(), now(), fp(9), 0, 48230, {}});
    settle();
  }

  holvane_base::TimePoint now() { return shell::AppShell::now(*cell()); }
  void opened(uint64_t files) { shell::AppShell::dispatch_inner(cell(), app::event::SyncOpened{id, now(), 1, files}); }
  void received(uint64_t left) { shell::AppShell::dispatch_inner(cell(), app::event::FileReceived{id, now(), 1, left}); }
  app::ViewModel core_view() { return cell()->state.core->view(); }
  bool shows_core_view() { return window->last && *window->last == core_view(); }
  std::string card_status() { return window->last->devices.cards.at(0).status; }
  // Waits past the interval, so that the next progress view is shown at once; forgets the calls.
  void settle() {
    pump([] { return false; }, shell::ViewPace::kInterval * 3 / 2);
    calls->take();
    renders.clear();
  }

  const DeviceId id = *DeviceId::parse(kId);
  std::vector<Clock::time_point> renders;
};

// The first report of a burst is shown at once, the rest are held while the burst runs without a
// turn of the loop, and the last one is on screen once the interval ends; nothing comes after it.
TEST(ShellPace, ABurstEndsWithItsLastViewOnScreenAfterTwoRenders) {
  PacedRig rig;
  rig.opened(400);
  ASSERT_EQ(rig.renders.size(), 1u);
  const std::string first = rig.card_status();
  for (uint64_t left = 400; left-- > 0;) rig.received(left);
  EXPECT_EQ(rig.renders.size(), 1u);
  EXPECT_FALSE(rig.shows_core_view());
  ASSERT_TRUE(pump([&] { return rig.shows_core_view(); }, 5s)) << "the last view of the burst never reached the window";
  pump([] { return false; }, 300ms);
  EXPECT_EQ(rig.renders.size(), 2u);
  EXPECT_TRUE(rig.shows_core_view());
  EXPECT_NE(rig.card_status(), first);
}

// Reports posted from the server's side, as uploads post them, while the loop runs: consecutive
// views are at least an interval apart (fewer the busier the machine), and the last is on screen.
TEST(ShellPace, ReportsThroughTheLoopReachTheWindowAtMostOnceAnInterval) {
  PacedRig rig;
  constexpr uint64_t kFiles = 300;
  rig.opened(kFiles);
  std::atomic<bool> sent{false};
  std::thread server([&] {
    for (uint64_t left = kFiles; left-- > 0;) {
      rig.gate->seen(fp(1));
      rig.gate->file_received(kId, 1, left);
      std::this_thread::sleep_for(2ms);
    }
    sent = true;
  });
  const bool done = pump([&] { return sent && rig.shows_core_view(); }, 30s);
  server.join();
  ASSERT_TRUE(done) << "the last view of the reports never reached the window";
  pump([] { return false; }, 300ms);
  EXPECT_TRUE(rig.shows_core_view());
  const size_t reports = rig.recorder->of<app::event::FileReceived>().size() + rig.recorder->of<app::event::Seen>().size();
  EXPECT_LT(rig.renders.size(), reports) << "every report was rendered";
  Clock::duration shortest = Clock::duration::max();
  for (size_t i = 1; i < rig.renders.size(); ++i) shortest = std::min(shortest, rig.renders[i] - rig.renders[i - 1]);
  // The pace counts whole milliseconds from the end of a render; this clock reads at its start.
  EXPECT_GE(shortest, shell::ViewPace::kInterval - 5ms) << rig.renders.size() << " views for " << reports << " reports";
}

// A kept view goes to the window before any other effect that touches it, and so before what a
// later event asks of the window: each case starts with one progress view shown and one kept.
TEST(ShellPace, AnyOtherEffectShowsTheKeptViewFirst) {
  struct Case {
    const char* what;
    std::vector<app::Effect> effects;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"show the window", {app::effect::ShowWindow{}}, {"render", "show"}},
      {"open the About window", {app::effect::OpenAbout{}}, {"render", "about"}},
      {"apply a language", {app::effect::ApplyLanguage{holvane_core::i18n::Lang::De}}, {"render", "texts:de"}},
      {"quit", {app::effect::Quit{}}, {"render", "exit"}},
      {"a language, then a view", {app::effect::ApplyLanguage{holvane_core::i18n::Lang::Fr}, app::effect::Render{}}, {"render", "texts:fr", "render"}},
  };
  PacedRig rig;
  rig.opened(10);
  for (const Case& c : cases) {
    rig.settle();
    rig.received(9);
    rig.received(8);
    const app::ViewModel kept = rig.core_view();
    ASSERT_EQ(rig.calls->take(), std::vector<std::string>{"render"}) << c.what;
    ASSERT_NE(*rig.window->last, kept) << c.what;
    std::optional<app::ViewModel> first_shown;
    rig.window->on_render = [&] {
      if (!first_shown) first_shown = rig.window->last;
    };
    shell::AppShell::execute(rig.cell(), c.effects);
    rig.window->on_render = {};
    EXPECT_EQ(rig.calls->take(), c.calls) << c.what;
    EXPECT_TRUE(first_shown == kept) << c.what << ": the view shown first is not the one the kept report made";
  }
  // An event that asks for the window without a view of its own: the second launch.
  rig.settle();
  rig.received(7);
  rig.received(6);
  shell::AppShell::dispatch_inner(rig.cell(), app::event::ShowWindow{});
  EXPECT_EQ(rig.calls->take(), (std::vector<std::string>{"render", "render", "show"}));
  EXPECT_TRUE(rig.shows_core_view());
}

// A view that is not progress is shown at once, even right after a progress view; the older kept
// view is dropped and never shown over it.
TEST(ShellPace, AnotherViewIsShownAtOnceAndAKeptOlderOneNeverAfterIt) {
  PacedRig rig;
  rig.opened(10);
  rig.received(9);
  EXPECT_EQ(rig.calls->take(), std::vector<std::string>{"render"});
  shell::AppShell::dispatch_inner(rig.cell(), app::event::AskRemove{rig.id});
  EXPECT_EQ(rig.calls->take(), std::vector<std::string>{"render"});
  ASSERT_TRUE(rig.window->last->devices.confirm.has_value()) << "the remove dialog is not in the view shown";
  EXPECT_TRUE(rig.shows_core_view());
  pump([] { return false; }, 300ms);
  EXPECT_TRUE(rig.calls->take().empty());
  EXPECT_TRUE(rig.shows_core_view());
}

// The shutdown drops a kept view: nothing reaches the window once the shell is gone.
TEST(ShellPace, NoViewReachesTheWindowAfterTheShutdown) {
  PacedRig rig;
  rig.opened(10);
  rig.received(9);
  rig.received(8);
  ASSERT_EQ(rig.calls->take(), std::vector<std::string>{"render"});
  rig.the_shell.reset();
  rig.calls->take();
  pump([] { return false; }, 300ms);
  EXPECT_TRUE(rig.calls->take().empty());
}

}  // namespace
