// The shell driving the real main window offscreen, as the program builds them: the core's first
// view on screen, a click on it reaching the core, the About window it opens; and each of the
// window's callbacks, raised on the App as the window's QML raises it, reaching the core as its
// one event, dispatched at once, with its argument, and the window's close request answered by
// the core.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaMethod>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/i18n/catalog.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/qr.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/ui_actions.hpp"
#include "desktop/shell/main_window_port.hpp"
#include "desktop/ui/app.hpp"
#include "../desktop/quiet_ports.hpp"
#include "support.hpp"

namespace holvane_ui_test {
namespace {

namespace app = holvane_core::app;
namespace event = holvane_core::app::event;
namespace i18n = holvane_core::i18n;
namespace shell = holvane_desktop::shell;

// The events the core was given and the payloads it last rendered.
class Recorder final : public shell::DispatchObserver {
 public:
  // Events are appended in the order they arrive and stay for the whole test, so a size read
  // earlier marks where the newer ones begin.
  void before(const app::Event& event) override { events.push_back(event); }
  void handled(const std::vector<app::Effect>& effects) override {
    for (const app::Effect& e : effects) {
      // A view without a pairing payload adds nothing, so back() stays the last code rendered. A
      // view rendered again with the same code adds it again.
      if (const auto* r = std::get_if<app::effect::Render>(&e); r != nullptr && r->view.pairing) qr_texts.push_back(r->view.pairing->qr_text);
    }
  }
  void after() override {}
  template <class E>
  size_t count() const {
    // Counts from the start of the recorder, events of the shell's start included, so a test
    // compares with a count it took just before its own step.
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const app::Event& e) { return std::holds_alternative<E>(e); }));
  }
  std::vector<app::Event> events;
  std::vector<std::string> qr_texts;
};

// Stands still at the second the test sets; starts at the system's time.
class SetClock final : public holvane_core::ports::Clock {
 public:
  holvane_base::TimePoint now() const override { return {secs.load(), 0}; }
  int32_t utc_offset(holvane_base::TimePoint) const override { return 0; }
  // The system's time is read once, when the clock is made; after that only a test moves it. Being
  // atomic, it can be read on one thread while another sets it.
  std::atomic<int64_t> secs{holvane_desktop::adapters::clock::SystemClock().now().secs};
};

// Builds a whole shell for each test, with the real main window and the quiet ports in place of
// the desktop's services. SetUp starts it and finds the window and the App; tests then click on
// the window, call the App or use raise(), and read the outcome from the recorder and the App's
// properties.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.isValid());
    // The event loop bridge is opened before the shell is created, and TearDown ends it before the
    // shell is destroyed; keep the two in this nesting.
    shell::bridge::open_event_loop();
    shell::ShellSetup setup;
    setup.host_name = "rig";
    // The directory is new for each test, so no test starts with devices or settings another one
    // stored.
    setup.data_dir = data.path().toStdString();
    setup.clock = clock;
    setup.network_info = std::make_shared<quiet_ports::Loopback>();
    setup.url_opener = std::make_shared<quiet_ports::NoBrowser>();
    setup.clipboard = std::make_shared<quiet_ports::NoClipboard>();
    setup.folder_picker = std::make_shared<quiet_ports::NoPicker>();
    setup.disk_probe = std::make_shared<quiet_ports::NoDisk>();
    setup.tray = std::make_shared<quiet_ports::NoTray>();
    setup.exit = std::make_shared<quiet_ports::NoExit>();
    setup.make_window = [] { return shell::make_main_window(); };
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The port
    // in use is read back from server_address().
    setup.listen_address = {boost::asio::ip::address_v4::loopback(), 0};
    // The tests compare English texts such as "About Holvane", so the language must not follow the
    // machine's locale.
    setup.language_override = "en";
    setup.day_logs = false;
    setup.watch_signals = false;
    setup.observer = recorder;
    auto created = shell::AppShell::create(std::move(setup));
    // A failed ASSERT here leaves SetUp and skips the test body, but TearDown still runs; its
    // reset() does nothing on an empty the_shell.
    ASSERT_TRUE(created.has_value()) << created.error().display();
    the_shell.emplace(std::move(*created));
    auto started = the_shell->start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // The shell makes its window itself through make_window, so the fixture looks for it among the
    // application's top-level windows. Should several be visible, the last one listed is taken.
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (auto* quick = qobject_cast<QQuickWindow*>(w); quick != nullptr && quick->isVisible()) window = quick;
    }
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQmlEngine* engine = qmlEngine(window);
    ASSERT_NE(engine, nullptr);
    // A QML singleton exists once per engine, so the App must come from the window's own engine to
    // be the object its QML calls. An unknown type gives a null pointer, which the next check
    // reports.
    app_ = engine->singletonInstance<holvane_desktop::ui::App*>(qmlTypeId("Holvane.Ui", 1, 0, "App"));
    ASSERT_NE(app_, nullptr);
    settle();
  }
  void TearDown() override {
    shell::bridge::end_event_loop();
    the_shell.reset();
    settle();
  }

  // Raises the callback through the App's meta-object, as the window's QML calls it; the events
  // the shell dispatched before the call returned.
  std::vector<app::Event> raise(const char* callback, std::optional<QString> text = std::nullopt) {
    // The events past this size are those recorded since: with 5 before the call and 6 after it,
    // the result is the one at index 5. The copy is made before settle(), so an event dispatched
    // from queued work is left out and a late dispatch shows up as a missing one.
    const size_t before = recorder->events.size();
    // An empty QString still counts as an argument; only nullopt selects the call without one.
    // invokeMethod returns false when no method has that name and parameter list.
    const bool called = text ? QMetaObject::invokeMethod(app_, callback, Q_ARG(QString, *text)) : QMetaObject::invokeMethod(app_, callback);
    EXPECT_TRUE(called) << callback;
    std::vector<app::Event> dispatched(recorder->events.begin() + static_cast<std::ptrdiff_t>(before), recorder->events.end());
    settle();
    return dispatched;
  }

  // Members are destroyed in reverse order, so the directory outlives the shell that was given its
  // path.
  QTemporaryDir data;
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::optional<shell::AppShell> the_shell;
  QQuickWindow* window = nullptr;
  holvane_desktop::ui::App* app_ = nullptr;
};

TEST_F(ShellWindow, ShowsTheCoresPairingScreenAndARenewClickReachesTheCore) {
  ASSERT_FALSE(recorder->qr_texts.empty());
  const std::string first = recorder->qr_texts.back();
  // The closing "&" makes the whole port count: without it, port 4000 would also match a code that
  // says 40000.
  const std::string where = "holvane://pair/v1?h=127.0.0.1&p=" + std::to_string(the_shell->server_address().port()) + "&";
  EXPECT_TRUE(first.starts_with(where)) << first;
  EXPECT_EQ(app_->screen(), QStringLiteral("pairing"));
  // The picture is compared with one drawn from the recorded payload, so the test needs no QR
  // reader to tie the screen to the core's view.
  EXPECT_EQ(app_->pairing_qr(), holvane_desktop::adapters::qr::qr_image(first));
  EXPECT_EQ(app_->store_qr(), holvane_desktop::adapters::qr::qr_image(app::kStorePageUrl));
  QQuickItem* pairing_qr = find_item(window, "pairing_qr");
  ASSERT_NE(pairing_qr, nullptr);
  EXPECT_TRUE(pairing_qr->isVisible());
  EXPECT_FALSE(app_->pairing_title().isEmpty());

  QQuickItem* renew = find_item(window, "renew_button");
  ASSERT_NE(renew, nullptr);
  const size_t before = recorder->count<app::event::RenewNow>();
  // Unlike raise(), this sends a real mouse click to the middle of the button, so the item under
  // that point and its QML handler are tested too.
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, scene_point(renew, {renew->width() / 2, renew->height() / 2}));
  settle();
  EXPECT_EQ(recorder->count<app::event::RenewNow>(), before + 1);
  const std::string second = recorder->qr_texts.back();
  // The clock has stood still since the first code, so the new payload comes from the click and
  // not from time running out.
  EXPECT_NE(second, first);
  EXPECT_EQ(app_->pairing_qr(), holvane_desktop::adapters::qr::qr_image(second));
}

// The info button's callback opens one About window however often it is raised, and a language
// chosen in the main window reaches the About window's own texts.
TEST_F(ShellWindow, OpenAboutShowsOneAboutWindowThatFollowsTheLanguage) {
  const auto abouts = [] {
    std::vector<QQuickWindow*> out;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      // The About window is told apart by its version_text property, which reads as invalid on a
      // window that has none. Hidden windows are listed as well, so a second one could not go
      // unnoticed.
      if (auto* quick = qobject_cast<QQuickWindow*>(w); quick != nullptr && quick->property("version_text").isValid()) out.push_back(quick);
    }
    return out;
  };
  EXPECT_TRUE(abouts().empty());
  app_->open_about();
  // The second call comes before any events are processed, so it meets a window that has only just
  // been asked for.
  app_->open_about();
  settle();
  ASSERT_EQ(abouts().size(), 1U);
  QQuickWindow* about = abouts().front();
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->title(), QStringLiteral("About Holvane"));
  EXPECT_EQ(about->property("version_text").toString(), QStringLiteral("Version 0.1.0"));
  app_->toggle_language_menu();
  app_->choose_language(QStringLiteral("de"));
  settle();
  ASSERT_EQ(abouts().size(), 1U);
  // The expected title is read from the German catalog, so a new wording there does not break the
  // test.
  const std::string_view title = holvane_core::i18n::catalog(holvane_core::i18n::Lang::De)[holvane_core::i18n::entry::about_title];
  EXPECT_EQ(about->title().toStdString(), title);
}

// Has the form of a device id, but no test pairs a device under it: the cases below check the
// dispatch, not an effect on a device.
const std::string kId(32, '7');

template <class E>
bool is(const app::Event& e) {
  return std::holds_alternative<E>(e);
}

template <class E>
bool names_the_device(const app::Event& e) {
  const auto* x = std::get_if<E>(&e);
  return x != nullptr && x->device_id.str() == kId;
}

bool chooses(const app::Event& e, std::optional<i18n::Lang> language) {
  const auto* x = std::get_if<event::ChooseLanguage>(&e);
  // Both sides are optionals, so an empty language matches only an event that carries an empty one
  // too.
  return x != nullptr && x->language == language;
}

TEST_F(ShellWindow, EveryCallbackDispatchesItsEventOnce) {
  const QString id = QString::fromStdString(kId);
  struct Case {
    const char* callback;
    std::optional<QString> text;
    std::function<bool(const app::Event&)> matches;
  };
  // All rows run in one shell, in this order, and the state carries over. The rows after
  // confirm_quit still need the shell, so the exit port given in SetUp must not end the process.
  const Case cases[] = {
      {"add_device", {}, is<event::AddDevice>},
      {"allow_pair", {}, is<event::AllowPair>},
      {"ask_remove", id, names_the_device<event::AskRemove>},
      {"back_to_devices", {}, is<event::BackToDevices>},
      {"cancel_quit", {}, is<event::CancelQuit>},
      {"cancel_remove", {}, is<event::CancelRemove>},
      {"check_disk_again", {}, is<event::CheckDiskAgain>},
      {"choose_folder", id, names_the_device<event::ChooseFolder>},
      {"clear_language_query", {}, is<event::ClearLanguageQuery>},
      {"close_language_menu", {}, is<event::CloseLanguageMenu>},
      {"confirm_quit", {}, is<event::ConfirmQuit>},
      {"confirm_remove", {}, is<event::ConfirmRemove>},
      {"copy_code", {}, is<event::CopyCode>},
      {"deny_pair", {}, is<event::DenyPair>},
      {"dismiss_folder_error", {}, is<event::DismissFolderError>},
      {"dismiss_too_long", id, names_the_device<event::DismissTooLong>},
      {"language_query_changed", QStringLiteral("  fr "),
       [](const app::Event& e) {
         const auto* x = std::get_if<event::LanguageQueryChanged>(&e);
         // The spaces must arrive as typed; a callback that trimmed the text would fail here.
         return x != nullptr && x->text == "  fr ";
       }},
      {"open_about", {}, is<event::OpenAbout>},
      {"open_folder", id, names_the_device<event::OpenFolder>},
      {"open_play_store", {}, is<event::OpenPlayStore>},
      {"renew_now", {}, is<event::RenewNow>},
      {"toggle_language_menu", {}, is<event::ToggleLanguageMenu>},
      {"toggle_too_long", id, names_the_device<event::ToggleTooLong>},
  };
  // The table holds every callback of the App, each once.
  std::vector<std::string> invokable;
  const QMetaObject* meta = app_->metaObject();
  // methodOffset() skips what App inherits, and the type filter leaves out signals and slots. A
  // new invokable method on App therefore fails this test until it gets a row.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    if (meta->method(i).methodType() == QMetaMethod::Method) invokable.push_back(meta->method(i).name().toStdString());
  }
  std::vector<std::string> tested;
  for (const Case& c : cases) tested.emplace_back(c.callback);
  // choose_language has a table of its own below.
  tested.emplace_back("choose_language");
  // Sorting makes the order irrelevant but keeps duplicates, so a name listed twice in the table
  // also breaks the equality.
  std::sort(invokable.begin(), invokable.end());
  std::sort(tested.begin(), tested.end());
  EXPECT_EQ(tested, invokable);
  for (const Case& c : cases) {
    const std::vector<app::Event> dispatched = raise(c.callback, c.text);
    ASSERT_EQ(dispatched.size(), 1U) << c.callback;
    EXPECT_TRUE(c.matches(dispatched[0])) << c.callback << " dispatched event " << dispatched[0].index();
  }
}

// A text that is no device id names no device: nothing is dispatched.
TEST_F(ShellWindow, ADeviceCallbackWithoutADeviceIdDispatchesNothing) {
  for (const char* callback : {"ask_remove", "choose_folder", "dismiss_too_long", "open_folder", "toggle_too_long"}) {
    // The 32 capital A's are as long as kId, so the right length alone must not be enough to pass.
    for (const QString& text : {QStringLiteral("not a device id"), QString(), QString::fromStdString(std::string(32, 'A'))}) {
      EXPECT_TRUE(raise(callback, text).empty()) << callback << " " << text.toStdString();
    }
  }
}

TEST_F(ShellWindow, LanguageTagsChooseTheirLanguageOrNothing) {
  // The outer optional says whether an event is dispatched, the inner one which language it
  // carries. "" thus expects an event with no language, while "FR", "pt", "zh" and "en " expect no
  // event: tags match exactly, with no change of case, no fallback to a variant and no trimming.
  const std::pair<const char*, std::optional<std::optional<i18n::Lang>>> cases[] = {
      {"", std::optional<i18n::Lang>()}, {"en", i18n::Lang::En},     {"zh-Hans", i18n::Lang::ZhHans},
      {"fr", i18n::Lang::Fr},            {"pt-PT", i18n::Lang::PtPt}, {"FR", std::nullopt},
      {"pt", std::nullopt},              {"zh", std::nullopt},        {"en ", std::nullopt},
  };
  for (const auto& [tag, language] : cases) {
    const std::vector<app::Event> dispatched = raise("choose_language", QString::fromLatin1(tag));
    if (!language) {
      EXPECT_TRUE(dispatched.empty()) << "'" << tag << "'";
      continue;
    }
    ASSERT_EQ(dispatched.size(), 1U) << "'" << tag << "'";
    EXPECT_TRUE(chooses(dispatched[0], *language)) << "'" << tag << "'";
  }
}

// The clicks that carry a time and a token draw both anew for every click.
TEST_F(ShellWindow, TimeAndTokenAreDrawnForEveryClick) {
  const auto time_and_token = [](const app::Event& e) {
    return std::visit(
        [](const auto& v) -> std::pair<holvane_base::TimePoint, holvane_core::protocol::TokenBytes> {
          // Compiled once for each event type: those with both fields return them, and the others
          // record a failure and return an empty pair.
          if constexpr (requires { v.now; v.token; }) return {v.now, v.token};
          ADD_FAILURE() << "an event without a time and a token";
          return {};
        },
        e);
  };
  for (const char* callback : {"add_device", "back_to_devices", "copy_code", "renew_now"}) {
    // The clock is not set back between callbacks, so each round starts 7 seconds after the one
    // before and the times are checked against its own start.
    const int64_t start = clock->secs;
    const std::vector<app::Event> first = raise(callback);
    clock->secs = start + 7;
    const std::vector<app::Event> second = raise(callback);
    ASSERT_EQ(first.size(), 1U) << callback;
    ASSERT_EQ(second.size(), 1U) << callback;
    const auto [first_time, first_token] = time_and_token(first[0]);
    const auto [second_time, second_token] = time_and_token(second[0]);
    EXPECT_EQ(first_time.secs, start) << callback;
    EXPECT_EQ(second_time.secs, start + 7) << callback;
    EXPECT_NE(first_token, second_token) << callback;
  }
}

// Without a tray the close request keeps the window and the core opens the quit confirmation; with
// one it hides the window. Each request is one dispatch.
TEST_F(ShellWindow, TheCloseRequestIsAnsweredByTheCore) {
  const size_t before = recorder->count<event::CloseRequested>();
  // close() takes the same path as the user's close button, so the window's visibility afterwards
  // shows the answer it got.
  window->close();
  settle();
  EXPECT_EQ(recorder->count<event::CloseRequested>(), before + 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(app_->quit_open());
  EXPECT_EQ(raise("cancel_quit").size(), 1U);
  EXPECT_FALSE(app_->quit_open());

  // Tells the core directly that a tray is present, since no real one exists here. The quit
  // confirmation was cancelled above, so a closed one below belongs to the second request.
  shell::AppShell::dispatch_inner(the_shell->cell(), event::TrayHostChanged{true});
  window->close();
  settle();
  EXPECT_EQ(recorder->count<event::CloseRequested>(), before + 2);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(app_->quit_open());
}

}  // namespace
}  // namespace holvane_ui_test
