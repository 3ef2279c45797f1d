// The shell driving the real main window offscreen: the core's first view on screen, and clicks
// and close requests reaching the core through the shell.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "core/i18n/catalog.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/qr.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/main_window_port.hpp"
#include "desktop/ui/app.hpp"
#include "../desktop/quiet_ports.hpp"
#include "support.hpp"

namespace holvane_ui_test {
namespace {

namespace app = holvane_core::app;
namespace ports = holvane_core::ports;
namespace shell = holvane_desktop::shell;

using quiet_ports::Loopback;
using quiet_ports::NoBrowser;
using quiet_ports::NoClipboard;
using quiet_ports::NoDisk;
using quiet_ports::NoExit;
using quiet_ports::NoPicker;
using quiet_ports::NoTray;

// The events the core was given and the payloads it last rendered.
class Recorder final : public shell::DispatchObserver {
 public:
  void before(const app::Event& event) override { events.push_back(event); }
  void handled(const std::vector<app::Effect>& effects) override {
    for (const app::Effect& e : effects) {
      if (const auto* r = std::get_if<app::effect::Render>(&e); r != nullptr && r->view.pairing) qr_texts.push_back(r->view.pairing->qr_text);
    }
  }
  void after() override {}
  template <class E>
  size_t count() const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const app::Event& e) { return std::holds_alternative<E>(e); }));
  }
  std::vector<app::Event> events;
  std::vector<std::string> qr_texts;
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.isValid());
    shell::bridge::open_event_loop();
    shell::ShellSetup setup;
    setup.host_name = "rig";
    setup.data_dir = data.path().toStdString();
    setup.clock = std::make_shared<holvane_desktop::adapters::clock::SystemClock>();
    setup.network_info = std::make_shared<Loopback>();
    setup.url_opener = std::make_shared<NoBrowser>();
    setup.clipboard = std::make_shared<NoClipboard>();
    setup.folder_picker = std::make_shared<NoPicker>();
    setup.disk_probe = std::make_shared<NoDisk>();
    setup.tray = std::make_shared<NoTray>();
    setup.exit = std::make_shared<NoExit>();
    setup.make_window = shell::make_main_window;
    setup.listen_address = {boost::asio::ip::address_v4::loopback(), 0};
    setup.language_override = "en";
    setup.day_logs = false;
    setup.watch_signals = false;
    setup.observer = recorder;
    auto created = shell::AppShell::create(std::move(setup));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    the_shell.emplace(std::move(*created));
    auto started = the_shell->start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (auto* quick = qobject_cast<QQuickWindow*>(w); quick != nullptr && quick->isVisible()) window = quick;
    }
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQmlEngine* engine = qmlEngine(window);
    ASSERT_NE(engine, nullptr);
    app_ = engine->singletonInstance<holvane_desktop::ui::App*>(qmlTypeId("Holvane.Ui", 1, 0, "App"));
    ASSERT_NE(app_, nullptr);
    settle();
  }
  void TearDown() override {
    shell::bridge::end_event_loop();
    the_shell.reset();
    settle();
  }

  QTemporaryDir data;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::optional<shell::AppShell> the_shell;
  QQuickWindow* window = nullptr;
  holvane_desktop::ui::App* app_ = nullptr;
};

TEST_F(ShellWindow, ShowsTheCoresPairingScreenAndARenewClickReachesTheCore) {
  ASSERT_FALSE(recorder->qr_texts.empty());
  const std::string first = recorder->qr_texts.back();
  const std::string where = "holvane://pair/v1?h=127.0.0.1&p=" + std::to_string(the_shell->server_address().port()) + "&";
  EXPECT_TRUE(first.starts_with(where)) << first;
  EXPECT_EQ(app_->screen(), QStringLiteral("pairing"));
  EXPECT_EQ(app_->pairing_qr(), holvane_desktop::adapters::qr::qr_image(first));
  EXPECT_EQ(app_->store_qr(), holvane_desktop::adapters::qr::qr_image(app::kStorePageUrl));
  QQuickItem* pairing_qr = find_item(window, "pairing_qr");
  ASSERT_NE(pairing_qr, nullptr);
  EXPECT_TRUE(pairing_qr->isVisible());
  EXPECT_FALSE(app_->pairing_title().isEmpty());

  QQuickItem* renew = find_item(window, "renew_button");
  ASSERT_NE(renew, nullptr);
  const size_t before = recorder->count<app::event::RenewNow>();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, scene_point(renew, {renew->width() / 2, renew->height() / 2}));
  settle();
  EXPECT_EQ(recorder->count<app::event::RenewNow>(), before + 1);
  const std::string second = recorder->qr_texts.back();
  EXPECT_NE(second, first);
  EXPECT_EQ(app_->pairing_qr(), holvane_desktop::adapters::qr::qr_image(second));
}

TEST_F(ShellWindow, TheCloseRequestGoesThroughTheCore) {
  const size_t before = recorder->count<app::event::CloseRequested>();
  window->close();
  settle();
  EXPECT_EQ(recorder->count<app::event::CloseRequested>(), before + 1);
}

// The info button's callback opens one About window however often it is raised, and a language
// chosen in the main window reaches the About window's own texts.
TEST_F(ShellWindow, OpenAboutShowsOneAboutWindowThatFollowsTheLanguage) {
  const auto abouts = [] {
    std::vector<QQuickWindow*> out;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (auto* quick = qobject_cast<QQuickWindow*>(w); quick != nullptr && quick->property("version_text").isValid()) out.push_back(quick);
    }
    return out;
  };
  EXPECT_TRUE(abouts().empty());
  app_->open_about();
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
  const std::string_view title = holvane_core::i18n::catalog(holvane_core::i18n::Lang::De)[holvane_core::i18n::entry::about_title];
  EXPECT_EQ(about->title().toStdString(), title);
}

}  // namespace
}  // namespace holvane_ui_test
