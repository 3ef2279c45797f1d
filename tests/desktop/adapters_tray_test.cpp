// The tray icon against a private dbus-daemon, with the test itself as the StatusNotifierWatcher
// and as the host that reads the item and its menu; and the icon's pixels.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/app/events.hpp"
#include "desktop/adapters/tray/icon.hpp"
#include "desktop/adapters/tray/status_notifier.hpp"
#include "dbus_fixture.hpp"
#include "server/runtime.hpp"
#include "support.hpp"

namespace {

using namespace test_support::dbus;
namespace hlog = holvane_base::log;
using holvane_core::ports::TrayAction;
using holvane_core::ports::TrayEvents;
using holvane_core::ports::TrayItem;
using holvane_desktop::adapters::tray::icon::tray_icon_rgba;
using holvane_desktop::adapters::tray::status_notifier::Options;
using holvane_desktop::adapters::tray::status_notifier::StatusNotifierTray;
using test_support::eventually;
using test_support::TempDir;

// The position in this list fixes the menu entry's id, counted from 1, while the action is a
// number of its own: entry 3 is Quit, which is recorded as action 2.
const std::vector<TrayItem> kEnglish{{TrayAction::OpenWindow, "Open Holvane"}, {TrayAction::About, "About"}, {TrayAction::Quit, "Quit"}};

// --- The icon --------------------------------------------------------------------------------

std::array<uint8_t, 4> rgba_at(const std::vector<uint8_t>& image, uint32_t size, uint32_t col, uint32_t row) {
  // Pixels lie row by row, four bytes each: column 17 of row 13 at 64 px starts at (13 * 64 + 17)
  // * 4 = 3396. Column and row must be below size, as nothing here checks them.
  const size_t at = (static_cast<size_t>(row) * size + col) * 4;
  return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

TEST(TrayIcon, PixelsAtKnownPlaces) {
  struct Case {
    uint32_t size, col, row;
    std::array<uint8_t, 4> rgba;
  };
  // The transparent corner pixels still carry the tile's colour 20, 24, 22; only their alpha is 0.
  const Case cases[] = {
      {64, 17, 13, {239, 192, 103, 255}}, {64, 46, 20, {157, 207, 180, 255}}, {64, 32, 55, {58, 163, 140, 255}},
      {64, 32, 32, {20, 24, 22, 255}},    {22, 0, 0, {20, 24, 22, 0}},        {32, 0, 0, {20, 24, 22, 0}},
      {64, 0, 0, {20, 24, 22, 0}},        {22, 1, 0, {20, 24, 22, 0}},        {32, 1, 0, {20, 24, 22, 0}},
      {64, 1, 0, {20, 24, 22, 0}},
  };
  for (const auto& c : cases) {
    const auto image = tray_icon_rgba(c.size);
    EXPECT_EQ(rgba_at(image, c.size, c.col, c.row), c.rgba) << c.size << " px, column " << c.col << ", row " << c.row;
  }
  // The corner radius grows with the size.
  const std::pair<uint32_t, uint8_t> corner_alpha[] = {{22, 203}, {32, 26}, {64, 0}};
  // The same pixel, column 3 of the top row, is looked at in each size. With a radius of 0.22 of
  // the size, that is 4.84, 7.04 and 14.08 pixels, it falls further outside the curve as the icon
  // grows, so its alpha drops from 203 to 26 to 0.
  for (const auto& [size, alpha] : corner_alpha) {
    EXPECT_EQ(rgba_at(tray_icon_rgba(size), size, 3, 0)[3], alpha) << size << " px";
  }
}

TEST(TrayIcon, TileAlphaIsSymmetricAndOnlyCornersAreTransparent) {
  for (const uint32_t size : {1u, 7u, 22u, 32u, 64u, 100u}) {
    SCOPED_TRACE(size);
    const auto image = tray_icon_rgba(size);
    ASSERT_EQ(image.size(), static_cast<size_t>(size) * size * 4);
    // The same share of the size bounds the corner squares. At 100 px they span columns 0 to 21
    // and 78 to 99; at 1 px the single pixel lies in all four corners and may be translucent.
    const float corner = 0.22f * static_cast<float>(size);
    for (uint32_t r = 0; r < size; ++r) {
      for (uint32_t c = 0; c < size; ++c) {
        const auto px = rgba_at(image, size, c, r);
        // The alpha is compared with its mirror image left to right, then top to bottom, then
        // across the diagonal, so a corner that is drawn differently from the others is found.
        ASSERT_EQ(px[3], rgba_at(image, size, size - 1 - c, r)[3]);
        ASSERT_EQ(px[3], rgba_at(image, size, c, size - 1 - r)[3]);
        ASSERT_EQ(px[3], rgba_at(image, size, r, c)[3]);
        if (px[3] == 0) {
          ASSERT_EQ((std::array<uint8_t, 3>{px[0], px[1], px[2]}), (std::array<uint8_t, 3>{20, 24, 22}));
        }
        // A pixel that is not fully opaque has to be near an edge in both directions. Near one
        // edge alone it belongs to a straight side, which must be solid.
        if (px[3] < 255) {
          const bool left = c < corner, right = size - 1 - c < corner, top = r < corner, bottom = size - 1 - r < corner;
          ASSERT_TRUE((left || right) && (top || bottom)) << "column " << c << ", row " << r;
        }
      }
    }
  }
}

// --- What the tray tells the shell ---------------------------------------------------------------

class RecordingEvents final : public TrayEvents {
 public:
  void action(TrayAction action) const override { add("action " + std::to_string(static_cast<int>(action))); }
  void host_changed(bool present) const override { add(present ? "host true" : "host false"); }

  // The records so far, once there are `count` of them (or fewer after 10 s).
  std::vector<std::string> wait_for(size_t count) const {
    std::unique_lock lock(mutex_);
    // After a timeout the records are returned as they are, so the caller's comparison fails and
    // shows what did arrive instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; });
    return records_;
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void add(std::string record) const {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    cv_.notify_all();
  }
  // The TrayEvents methods are const, so everything they change here is mutable. The lock is
  // needed because events arrive from another thread while the test waits.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> records_;
};

// The threads of this process named like the tray's thread.
size_t tray_threads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = test_support::read_file(task.path() / "comm");
    // The kernel ends comm with a newline, which is part of the comparison. The name's 12
    // characters fit its limit of 15, so it is not cut short.
    if (name == "holvane-tray\n") ++count;
  }
  return count;
}

// A joined thread can stay listed in /proc/self/task for a moment: the kernel wakes the joining
// thread before it unlists the task.
bool tray_threads_gone() {
  return eventually([] { return tray_threads() == 0; }, std::chrono::seconds(1));
}

class TrayOnBus : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can rely on a bus address being
  // there.
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  }

  std::unique_ptr<StatusNotifierTray> make_tray() { return std::make_unique<StatusNotifierTray>(Options{bus_.address()}); }

  // Installs the tray with the test's events and waits until it runs; gives the item's bus name.
  std::string start(StatusNotifierTray& tray, FakeWatcher& watcher) {
    // install() gives no result of its own: the outcome arrives as an event. The watcher has to be
    // on the bus before this call, since a start that finds none fails for good.
    tray.install(kEnglish, events_);
    EXPECT_EQ(events_->wait_for(1), std::vector<std::string>{"host true"});
    return watcher.registrations(1).at(0);
  }

  PrivateBus bus_;
  // Shared with the tray, which calls it from its own thread while the test still reads the
  // records.
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
};

TEST_F(TrayOnBus, RegistersAndServesTheItemAndItsMenu) {
  // This watcher has a host and accepts items, the two conditions for a start that reports "host
  // true".
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  auto tray = make_tray();
  tray->install(kEnglish, events_);
  ASSERT_EQ(events_->wait_for(1), std::vector<std::string>{"host true"});
  const auto names = watcher.registrations(1);
  ASSERT_EQ(names.size(), 1u);
  // The name ends in the process id and a further number.
  EXPECT_THAT(names[0], ::testing::MatchesRegex("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) + "-[0-9]+"));

  Host host(bus_.address(), names[0]);
  EXPECT_EQ(host.item_property<std::string>("Id"), "holvane");
  EXPECT_EQ(host.item_property<std::string>("Title"), "Holvane");
  EXPECT_EQ(host.item_property<std::string>("Category"), "ApplicationStatus");
  EXPECT_EQ(host.item_property<std::string>("Status"), "Active");
  EXPECT_EQ(host.item_property<std::string>("IconName"), "");
  EXPECT_EQ(host.item_property<int32_t>("WindowId"), 0);
  // The item is not a bare menu, so a primary click goes to its Activate method, which is tried at
  // the end of this test.
  EXPECT_FALSE(host.item_property<bool>("ItemIsMenu"));
  EXPECT_EQ(host.item_property<sdbus::ObjectPath>("Menu"), sdbus::ObjectPath("/MenuBar"));
  const auto tooltip = host.item_property<sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>>("ToolTip");
  EXPECT_EQ(tooltip.get<2>(), "Holvane");
  EXPECT_TRUE(tooltip.get<1>().empty());

  // Three pixmaps, ARGB32 in network byte order: the RGBA drawing with alpha moved to the front.
  const auto pixmaps = host.item_property<std::vector<Pixmap>>("IconPixmap");
  ASSERT_EQ(pixmaps.size(), 3u);
  const int32_t sizes[] = {22, 32, 64};
  for (size_t i = 0; i < 3; ++i) {
    const int32_t size = sizes[i];
    EXPECT_EQ(pixmaps[i].get<0>(), size);
    EXPECT_EQ(pixmaps[i].get<1>(), size);
    const auto& argb = pixmaps[i].get<2>();
    ASSERT_EQ(argb.size(), static_cast<size_t>(size * size * 4));
    const auto rgba = tray_icon_rgba(static_cast<uint32_t>(size));
    // The samples are the first pixel in the corner, a pixel on the rounding of the smaller sizes,
    // column 17 of row 13 and the first pixel of the middle row. Together they cover transparent,
    // partly transparent and opaque alpha.
    for (const size_t pixel : {size_t{0}, size_t{3}, static_cast<size_t>(size * 13 + 17), static_cast<size_t>(size * size / 2)}) {
      const size_t at = pixel * 4;
      EXPECT_EQ((std::array{argb[at], argb[at + 1], argb[at + 2], argb[at + 3]}),
                (std::array{rgba[at + 3], rgba[at], rgba[at + 1], rgba[at + 2]}))
          << size << " px, pixel " << pixel;
    }
  }
  // A fully transparent pixel still sends its colour after the alpha of 0.
  EXPECT_EQ((std::vector<uint8_t>(pixmaps[0].get<2>().begin(), pixmaps[0].get<2>().begin() + 4)), (std::vector<uint8_t>{0, 20, 24, 22}));
  const auto& big = pixmaps[2].get<2>();
  // The same place as in the pixel test: RGBA 239, 192, 103, 255 becomes 255, 239, 192, 103, read
  // from bytes 3396 to 3399.
  EXPECT_EQ((std::vector<uint8_t>(big.begin() + (13 * 64 + 17) * 4, big.begin() + (13 * 64 + 18) * 4)), (std::vector<uint8_t>{255, 239, 192, 103}));

  // The menu: a root with the three entries in order, nothing else.
  const auto [revision, root] = host.layout();
  EXPECT_EQ(root.get<0>(), 0);
  EXPECT_EQ(root.get<1>().at("children-display").get<std::string>(), "submenu");
  ASSERT_EQ(root.get<2>().size(), 3u);
  // The root has id 0, so the entries' ids start at 1.
  for (int32_t i = 0; i < 3; ++i) {
    const auto entry = root.get<2>()[static_cast<size_t>(i)].get<Layout>();
    EXPECT_EQ(entry.get<0>(), i + 1);
    EXPECT_EQ(entry.get<1>().at("label").get<std::string>(), kEnglish[static_cast<size_t>(i)].second);
    EXPECT_TRUE(entry.get<1>().at("enabled").get<bool>());
    EXPECT_TRUE(entry.get<1>().at("visible").get<bool>());
    EXPECT_TRUE(entry.get<2>().empty());
  }
  // Depth 0 asks for the root without its children. Below, depth -1 sets no limit, and naming
  // "label" leaves the other properties of entry 2 out of the answer.
  EXPECT_TRUE(host.layout(0, 0).second.get<2>().empty());
  const auto only_labels = host.layout(2, -1, {"label"}).second;
  EXPECT_EQ(only_labels.get<1>().size(), 1u);
  EXPECT_EQ(only_labels.get<1>().at("label").get<std::string>(), "About");
  // Ids past the last entry are answered with a D-Bus error. The refused click on 4 comes before
  // the real clicks, so an action caused by it would show up in the list of records below.
  EXPECT_THROW(host.layout(9), sdbus::Error);
  EXPECT_THROW(host.click(4), sdbus::Error);

  // The entries' actions and the primary click.
  host.click(3);
  host.click(2);
  host.click(1);
  host.activate();
  // Entries 3, 2 and 1 give actions 2, 1 and 0 in the order of the clicks; activating the item
  // adds a second 0, the same action as the first entry.
  EXPECT_EQ(events_->wait_for(5), (std::vector<std::string>{"host true", "action 2", "action 1", "action 0", "action 0"}));
}

TEST_F(TrayOnBus, RelabelChangesTheNamedEntriesAndTellsTheHost) {
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  auto tray = make_tray();
  tray->install(kEnglish, events_);
  ASSERT_EQ(events_->wait_for(1), std::vector<std::string>{"host true"});
  Host host(bus_.address(), watcher.registrations(1).at(0));
  // Taken before the change, because the test relies on how far the revision moves and not on
  // where it starts.
  const uint32_t before = host.layout().first;

  // Actions 0 and 2 only, the first label of a repeated action wins, an unknown action is ignored.
  const std::vector<TrayItem> german{{TrayAction::Quit, "Beenden"},
                                     {TrayAction::OpenWindow, "Holvane öffnen"},
                                     {TrayAction::Quit, "Schließen"},
                                     {static_cast<TrayAction>(7), "Sieben"}};
  tray->relabel(german);
  const auto signals = host.wait_for_signals(2);
  ASSERT_EQ(signals.size(), 2u);
  // One signal carries both changes, sorted by entry and not by the order of the request.
  // "Beenden" stands before "Schließen" in the list and so wins for entry 3.
  EXPECT_EQ(signals[0], "ItemsPropertiesUpdated 1 label=Holvane öffnen 3 label=Beenden");
  // The revision rises by one for the whole relabel, not once per label; the final 0 is the root,
  // whose layout is to be read again.
  EXPECT_EQ(signals[1], "LayoutUpdated " + std::to_string(before + 1) + " 0");
  EXPECT_EQ(host.labels(), (std::vector<std::string>{"Holvane öffnen", "About", "Beenden"}));
  EXPECT_EQ(host.layout().first, before + 1);

  // The same labels again announce nothing.
  tray->relabel(german);
  // This call makes the silence of the one before it testable: had the repeated labels been
  // announced, their signals would stand ahead of this one and "Über" would not be third.
  tray->relabel(std::vector<TrayItem>{{TrayAction::About, "Über"}});
  const auto more = host.wait_for_signals(4);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[2], "ItemsPropertiesUpdated 2 label=Über");
  EXPECT_EQ(host.labels(), (std::vector<std::string>{"Holvane öffnen", "Über", "Beenden"}));
  // A new label leaves the entry's id and action alone, so entry 3 is still Quit.
  host.click(3);
  EXPECT_EQ(events_->wait_for(2).back(), "action 2");
}

TEST_F(TrayOnBus, TheWatcherLeavingAndReturningIsReportedAndTheItemRegistersAgain) {
  auto tray = make_tray();
  auto watcher = std::make_unique<FakeWatcher>(bus_.address(), true, Answer::Accept);
  tray->install(kEnglish, events_);
  ASSERT_EQ(events_->wait_for(1), std::vector<std::string>{"host true"});
  const std::string name = watcher->registrations(1).at(0);

  // Destroying the watcher takes its name off the bus, which the tray reports as the host being
  // gone.
  watcher.reset();
  EXPECT_EQ(events_->wait_for(2), (std::vector<std::string>{"host true", "host false"}));

  watcher = std::make_unique<FakeWatcher>(bus_.address(), true, Answer::Accept);
  // The new watcher starts with an empty list, so this is a second registration, made under the
  // name the item has held since its start.
  EXPECT_EQ(watcher->registrations(1), std::vector<std::string>{name});
  EXPECT_EQ(events_->wait_for(3), (std::vector<std::string>{"host true", "host false", "host true"}));

  // A watcher that refuses the item.
  watcher.reset();
  watcher = std::make_unique<FakeWatcher>(bus_.address(), true, Answer::Refuse);
  EXPECT_EQ(watcher->registrations(1), std::vector<std::string>{name});
  // The fourth record comes from the watcher leaving. The refusing one is then reported as present
  // first, and its refusal turns that into the last "host false".
  EXPECT_EQ(events_->wait_for(6),
            (std::vector<std::string>{"host true", "host false", "host true", "host false", "host true", "host false"}));

  // The item kept running all along.
  Host host(bus_.address(), name);
  EXPECT_EQ(host.labels(), (std::vector<std::string>{"Open Holvane", "About", "Quit"}));
}

// Another peer sends "the watcher left" straight to the item's connection, with the bus's path
// and interface: the shell hears nothing of it.
TEST_F(TrayOnBus, AWatcherLeavingThatTheBusDidNotSayIsIgnored) {
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  auto tray = make_tray();
  const std::string name = start(*tray, watcher);
  Host host(bus_.address(), name);
  // The signal names the watcher's real owner, so its contents match a genuine one and only the
  // sender tells them apart.
  const std::string watcher_owner = name_owner(host.connection(), kWatcherName);
  send_signal_to(host.connection(), name, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                 std::string(kWatcherName), watcher_owner, std::string());
  // Sent after the signal on the same connection, so the item has handled the signal before it.
  host.activate();
  // If the signal had been believed, "host false" would stand between these two records.
  EXPECT_EQ(events_->wait_for(2), (std::vector<std::string>{"host true", "action 0"}));
}

TEST_F(TrayOnBus, AStartThatFailsIsReportedOnceAndNeverRetried) {
  struct Case {
    const char* what;
    bool watcher, host;
    Answer answer;
    const char* error_part;
  };
  // Without a watcher the host and answer columns play no part. Each case fails at a later point
  // than the one before: no service to ask, no host behind it, and then the registration itself.
  const Case cases[] = {
      {"no watcher", false, true, Answer::Accept, "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no host", true, false, Answer::Accept, "no StatusNotifierHost is registered"},
      {"refused", true, true, Answer::Refuse, "refused by the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hlog::ScopedCapture capture;
    // Fresh events for each case, so that records of an earlier one cannot satisfy the wait.
    auto events = std::make_shared<RecordingEvents>();
    std::optional<FakeWatcher> watcher;
    if (c.watcher) watcher.emplace(bus_.address(), c.host, c.answer);
    auto tray = make_tray();
    tray->install(kEnglish, events);
    ASSERT_EQ(events->wait_for(1), std::vector<std::string>{"host false"});
    // The thread ends by itself after the failure; remove() has not been called yet.
    ASSERT_TRUE(eventually([&] { return tray_threads() == 0; }));
    const auto debug = capture.with_message("the system tray did not accept the icon");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, hlog::Level::Debug);
    EXPECT_THAT(debug[0].field("error").value_or(""), ::testing::HasSubstr(c.error_part));

    // A host turning up later changes nothing; relabelling a failed tray stores quietly.
    watcher.reset();
    // The earlier watcher is destroyed first, so that this one can take over the well-known name.
    FakeWatcher later(bus_.address(), true, Answer::Accept);
    tray->relabel(std::vector<TrayItem>{{TrayAction::Quit, "Beenden"}});
    // Something that must not happen cannot be waited for, so a retry is given 100 ms to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events->records(), std::vector<std::string>{"host false"});
    EXPECT_TRUE(later.registrations(0).empty());
    tray->remove();
  }
}

TEST_F(TrayOnBus, RemovalEndsTheThreadAndGivesUpTheName) {
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  auto tray = make_tray();
  const std::string name = start(*tray, watcher);
  Host host(bus_.address(), name);
  // Makes sure that the name is owned now, so that its loss further down can be put down to the
  // removal.
  ASSERT_TRUE(host.name_has_owner(name));
  EXPECT_EQ(tray_threads(), 1u);

  hlog::ScopedCapture capture;
  tray->remove();
  EXPECT_TRUE(tray_threads_gone());
  // Polled, because the test asks over its own connection and the bus may answer before it has
  // dealt with the item's departure.
  EXPECT_TRUE(eventually([&] { return !host.name_has_owner(name); }));
  // Later calls, relabels and installs do nothing.
  tray->remove();
  tray->relabel(kEnglish);
  auto other = std::make_shared<RecordingEvents>();
  tray->install(kEnglish, other);
  // Removal does not make room for another install: it is turned away like a second one.
  EXPECT_EQ(capture.with_message("the system tray was installed already").size(), 1u);
  EXPECT_EQ(other.use_count(), 1) << "a refused install keeps no share of its events";
  EXPECT_TRUE(tray_threads_gone());
  // Being removed is not reported as "host false"; the shell asked for it.
  EXPECT_EQ(events_->records(), std::vector<std::string>{"host true"});
  tray.reset();
  // The capture still runs while the adapter is destroyed, so a join that took too long would be
  // found here.
  EXPECT_TRUE(capture.with_message("the system tray thread did not end within 1s").empty());
}

TEST_F(TrayOnBus, RemovalWhileTheStartWaitsForTheWatcherReportsNothing) {
  // This watcher notes the registration but holds back its answer, which keeps the start stuck in
  // that call.
  FakeWatcher watcher(bus_.address(), true, Answer::Hold);
  auto tray = make_tray();
  tray->install(kEnglish, events_);
  // Seeing the registration proves that the start has got as far as the held call before the
  // removal begins.
  ASSERT_EQ(watcher.registrations(1).size(), 1u);
  tray->relabel(std::vector<TrayItem>{{TrayAction::Quit, "Beenden"}});
  hlog::ScopedCapture capture;
  tray->remove();
  EXPECT_TRUE(tray_threads_gone());
  EXPECT_TRUE(events_->records().empty());
  // A start that is cut off by removal is not a failed start, so it logs nothing either. The
  // capture begins after the relabel and covers the removal alone.
  EXPECT_TRUE(capture.events().empty());
}

// Shutdown racing every stage of the start: the thread always ends and is joined with the
// adapter, and nothing but a host report from a start that finished first reaches the events.
TEST_F(TrayOnBus, RemovalRacingTheStartAlwaysJoinsTheThread) {
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  hlog::ScopedCapture capture;
  for (int round = 0; round < 40; ++round) {
    auto events = std::make_shared<RecordingEvents>();
    auto tray = make_tray();
    tray->install(kEnglish, events);
    // Every fourth round removes the tray at once; the others wait from 0.25 ms in round 1 to 9.75
    // ms in round 39, so the removal lands at different points of the start.
    if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
    tray->remove();
    ASSERT_TRUE(tray_threads_gone()) << "round " << round;
    const auto records = events->records();
    // "host false" is not accepted: a start that was interrupted must stay silent instead of
    // reporting a failure.
    ASSERT_TRUE(records.empty() || records == std::vector<std::string>{"host true"}) << "round " << round;
  }
  EXPECT_TRUE(capture.with_message("the system tray thread did not end within 1s").empty());
}

// Removal only tells the thread to stop: with the bus frozen it returns at once and leaves no
// straggler; once the bus moves again the thread ends, and the adapter's end joins it.
TEST_F(TrayOnBus, RemovalDoesNotWaitForTheThread) {
  FakeWatcher watcher(bus_.address(), true, Answer::Accept);
  hlog::ScopedCapture capture;
  // The count is compared with its value from before the test, not with zero, since other code in
  // the process may have added to it.
  const unsigned stragglers = holvane_server::runtime::stragglers();
  // Frozen before the tray is made, so the start cannot get past the bus.
  bus_.freeze();
  auto tray = make_tray();
  tray->install(kEnglish, events_);
  // Waits until the thread exists; otherwise the removal could come before there is anything to
  // stop.
  ASSERT_TRUE(eventually([] { return tray_threads() == 1; }));
  tray->remove();
  EXPECT_EQ(tray_threads(), 1u) << "the thread cannot have ended while the bus is frozen";
  EXPECT_EQ(holvane_server::runtime::stragglers(), stragglers);

  bus_.thaw();
  // The bus has to be moving again by now, because destroying the adapter waits for the thread,
  // and the thread was stuck on the bus.
  tray.reset();
  EXPECT_TRUE(tray_threads_gone());
  EXPECT_EQ(holvane_server::runtime::stragglers(), stragglers);
  EXPECT_TRUE(capture.with_message("the system tray thread did not end within 1s").empty());
  EXPECT_TRUE(events_->records().empty());
}

TEST_F(TrayOnBus, TheBusGoingAwayEndsTheItemAsNoHost) {
  auto watcher = std::make_unique<FakeWatcher>(bus_.address(), true, Answer::Accept);
  auto tray = make_tray();
  tray->install(kEnglish, events_);
  ASSERT_EQ(events_->wait_for(1), std::vector<std::string>{"host true"});
  hlog::ScopedCapture capture;
  watcher->pause();  // its own loop would not survive the bus going
  bus_.stop();
  // A lost bus reaches the shell in the same form as a watcher that left.
  EXPECT_EQ(events_->wait_for(2), (std::vector<std::string>{"host true", "host false"}));
  // Unlike after a departed watcher, the thread does not stay to wait for a return: it ends before
  // remove() is called.
  EXPECT_TRUE(eventually([&] { return tray_threads() == 0; }));
  EXPECT_EQ(capture.with_message("the system tray lost its bus connection").size(), 1u);
  watcher.reset();
  tray->relabel(kEnglish);
  tray->remove();
  // Neither the relabel nor the removal after the loss adds a record.
  EXPECT_EQ(events_->records().size(), 2u);
}

// A bus without a watcher (sdbus-c++ 1.2 leaks its sd-bus object when nothing listens at the
// address at all, so the failed start here is the missing watcher).
TEST_F(TrayOnBus, InstallHasAnEffectOnlyOnce) {
  StatusNotifierTray tray(Options{bus_.address()});
  // Before install: relabel stores nothing.
  tray.relabel(kEnglish);

  auto first = std::make_shared<RecordingEvents>();
  tray.install(kEnglish, first);
  EXPECT_EQ(first->wait_for(1), std::vector<std::string>{"host false"});
  // Waiting for the failed start to finish shows that the second install is refused because one
  // was made before, not because a thread is still running.
  ASSERT_TRUE(eventually([&] { return tray_threads() == 0; }));
  hlog::ScopedCapture capture;
  auto second = std::make_shared<RecordingEvents>();
  tray.install(kEnglish, second);
  EXPECT_EQ(capture.with_message("the system tray was installed already").size(), 1u);
  // A count of 1 means that the tray did not keep the second events object.
  EXPECT_EQ(second.use_count(), 1);
  tray.remove();
  tray.remove();
}

TEST(TrayWithoutBus, RemoveBeforeInstallIsHarmlessAndFinal) {
  StatusNotifierTray tray;
  tray.remove();
  tray.remove();
  hlog::ScopedCapture capture;
  auto events = std::make_shared<RecordingEvents>();
  tray.install(kEnglish, events);
  // Removal uses up the single install, so this first one gets the message of a repeated one,
  // starts no thread and reports nothing.
  EXPECT_EQ(capture.with_message("the system tray was installed already").size(), 1u);
  EXPECT_TRUE(tray_threads_gone());
  EXPECT_TRUE(events->records().empty());
}

}  // namespace
