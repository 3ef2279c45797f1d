// Whole stories through AppCore::handle: start, the tick and the pairing code, the clipboard,
// quitting, the window and tray, the language choice and menu, and the too-long paths.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

// Holds the payload up to the token. Tests append the token text and "&e=" plus the expiry in
// seconds, so an expected code differs from another only in those two parts while the address,
// port and f value stay fixed.
constexpr std::string_view kPayloadStart = "holvane://pair/v1?h=192.168.1.20&p=48230&f=q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s&t=";

// The core here is configured but gets no Started event. The same core takes the whole series, so
// the last two checks also show that none of the earlier events, not even one carrying a fresh
// token, left a pairing code behind.
TEST(AppCoreStart, EventsBeforeStartYieldNothingButTheStoreLinkAndAnUnavailableAnswer) {
  AppCore core = configured({});
  EXPECT_EQ(core.handle(event::Tick{at(kStart), 0, tok(2)}), Effects{});
  EXPECT_EQ(core.handle(event::CopyCode{at(kStart), tok(2)}), Effects{});
  EXPECT_EQ(core.handle(event::RenewNow{at(kStart), tok(2)}), Effects{});
  EXPECT_EQ(core.handle(event::OpenAbout{}), Effects{});
  EXPECT_EQ(core.handle(event::CloseRequested{}), Effects{});
  EXPECT_EQ(core.handle(event::ShowWindow{}), Effects{});
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});
  EXPECT_EQ(core.handle(event::OpenPlayStore{}),
            Effects{effect::OpenUrl{"https://play.google.com/store/apps/details?id=app.holvane"}});
  // A pairing attempt gets an answer even this early, and the 9 that came with the event goes back
  // in it, which ties the reply to the attempt that caused it.
  EXPECT_EQ(core.handle(event::PairAttempt{pair_request("Pixel", tok(1)), fp(7), at(kStart), tok(2), id_of('1'), 9}),
            Effects{answer({PairOutcome::Unavailable{}}, 9)});
  EXPECT_EQ(core.pairing_payload_text(), "");
  EXPECT_FALSE(core.view().pairing.has_value());
}

// With an empty registry the core opens on the pairing screen, and with one device on the devices
// screen. A pairing code exists in both cases, so the token is issued at start and not on entering
// the pairing screen.
TEST(AppCoreStart, StartIssuesATokenAndPicksTheScreen) {
  struct Case {
    std::vector<registry::Device> devices;
    Screen screen;
  };
  for (const Case& c : {Case{{}, Screen::Pairing}, Case{{device('1', "Pixel", 1)}, Screen::Devices}}) {
    AppCore core = configured({.devices = c.devices});
    const Effects list = core.handle(started_event());
    EXPECT_EQ(list, Effects{render_of(core)});
    const ViewModel v = core.view();
    EXPECT_EQ(v.screen, c.screen);
    ASSERT_TRUE(v.pairing.has_value());
    // The expiry is the start time plus a 60 s lifetime: 1740000000 + 60 = 1740000060.
    EXPECT_EQ(v.pairing->qr_text, std::string(kPayloadStart) + "AQEBAQEB&e=1740000060");
    EXPECT_EQ(core.pairing_payload_text(), v.pairing->qr_text);
    EXPECT_EQ(v.pairing->has_devices, !c.devices.empty());
  }
}

// A token stays while its expiry lies ahead by at most its 60 s lifetime. An expiry reached or
// passed means it is used up. An expiry further away than 60 s can only mean the clock was set
// back: at kStart - 1 it is 61 s ahead, so the token rotates.
TEST(AppCoreTick, TheTokenRotatesAtItsExpiryAndWhenTheClockWentBack) {
  struct Case {
    TimePoint now;
    bool rotates;
  };
  const Case cases[] = {
      {at(kStart + 59, 999'999'999), false},  // 1 ns before the expiry
      {at(kStart + 60), true},                // the expiry instant
      {at(kStart + 3600), true},
      {at(kStart), false},           // the issue instant: expiry exactly 60 s ahead
      {at(kStart - 1), true},        // before the issue: the clock went back
  };
  for (const Case& c : cases) {
    AppCore core = started();
    const std::string before = core.pairing_payload_text();
    // The tick brings a spare token whether or not one is due. The core uses it just when it
    // rotates, which is why the unchanged payload in the other cases matters as much as the new
    // one.
    const Effects list = core.handle(event::Tick{c.now, 60, tok(2)});
    EXPECT_EQ(list, Effects{render_of(core)}) << c.now.secs;
    const std::string after = core.pairing_payload_text();
    if (c.rotates) {
      // The new lifetime runs from the time of the tick, not from the old expiry. A tick at kStart
      // + 3600 therefore gives kStart + 3660, and the one at kStart - 1 gives kStart + 59.
      const uint64_t expires = static_cast<uint64_t>(c.now.secs) + 60;
      EXPECT_EQ(after, std::string(kPayloadStart) + "AgICAgIC&e=" + std::to_string(expires)) << c.now.secs;
    } else {
      EXPECT_EQ(after, before) << c.now.secs;
    }
  }
}

// The time left is rounded up to whole seconds: the code expires at kStart + 60, the tick comes at
// kStart + 17.5, and the 42.5 s left show as 0:43.
TEST(AppCoreTick, EveryStartedTickRendersTheCountdown) {
  AppCore core = started();
  const Effects list = core.handle(event::Tick{at(kStart + 17, 500'000'000), 60, tok(2)});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<effect::Render>(list[0]).view.pairing->countdown, "New code in 0:43");
}

TEST(AppCoreClipboard, CopyThenRotationClearsTheCopiedTextBeforeRendering) {
  AppCore core = started();
  // Copying first switches to the token that came with the event, so the copied code starts with
  // its full lifetime: copied at kStart + 10, it expires at kStart + 70, not at the kStart + 60 of
  // the start token.
  const Effects copied = core.handle(event::CopyCode{at(kStart + 10), tok(3)});
  const std::string text = std::string(kPayloadStart) + "AwMDAwMD&e=1740000070";
  EXPECT_EQ(copied, (Effects{effect::CopyText{{text}}, render_of(core)}));
  EXPECT_EQ(core.view().pairing->copy_label, "Code copied");

  // The mark stays for less than 2 s after the copy.
  EXPECT_TRUE(renders_only(core, event::Tick{at(kStart + 11, 999'999'999), 60, tok(4)}));
  // The copy was made at kStart + 10, so 1.999999999 s later the label still stands, and at
  // exactly 2 s it falls back. Neither tick reaches the expiry, so the copied code remains valid
  // and the clipboard is left alone.
  EXPECT_EQ(core.view().pairing->copy_label, "Code copied");
  EXPECT_TRUE(renders_only(core, event::Tick{at(kStart + 12), 60, tok(4)}));
  EXPECT_EQ(core.view().pairing->copy_label, "Copy code");

  // A renewal rotates: the copied code leaves the clipboard, just before the render.
  const Effects renewed = core.handle(event::RenewNow{at(kStart + 13), tok(5)});
  // The effect carries the copied text itself, the one holding tok(3), and not the payload that
  // replaced it.
  EXPECT_EQ(renewed, (Effects{effect::ClearClipboard{{text}}, render_of(core)}));
  // Once cleared, the copied text is forgotten. A second renewal rotates again but has nothing to
  // clear, and the shutdown below yields no effect either.
  EXPECT_TRUE(renders_only(core, event::RenewNow{at(kStart + 14), tok(6)}));
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});
}

// A rotation makes the copied code useless, so whatever triggers it has to clear the clipboard
// too. A new event that rotates the token belongs in this table.
TEST(AppCoreClipboard, EveryRotationClearsACopiedCode) {
  struct Case {
    const char* what;
    std::function<Effects(AppCore&)> rotate;
  };
  // The times and tokens are chosen to fit the copy made at kStart + 10 with tok(3). The tick at
  // kStart + 70 hits that code's expiry exactly, and the pairing attempt presents tok(3) because
  // it is the token in force by then.
  const Case cases[] = {
      {"expiry tick", [](AppCore& c) { return c.handle(event::Tick{at(kStart + 70), 60, tok(9)}); }},
      {"add device", [](AppCore& c) { return c.handle(event::AddDevice{at(kStart + 11), tok(9)}); }},
      {"back to devices", [](AppCore& c) { return c.handle(event::BackToDevices{at(kStart + 11), tok(9)}); }},
      {"pair attempt", [](AppCore& c) {
         return c.handle(event::PairAttempt{pair_request("Tab", tok(3)), fp(9), at(kStart + 11), tok(9), id_of('9'), 4});
       }},
  };
  for (const Case& c : cases) {
    // The registered device is needed for the third case, since BackToDevices is ignored while the
    // registry is empty. It also makes the core open on the devices screen, where copying does
    // nothing, hence the AddDevice step before the copy.
    AppCore core = started({.devices = {device('1', "Pixel", 1)}});
    core.handle(event::AddDevice{at(kStart + 5), tok(2)});
    const Effects copied = core.handle(event::CopyCode{at(kStart + 10), tok(3)});
    const ClipboardText text = std::get<effect::CopyText>(copied[0]).text;
    const Effects list = c.rotate(core);
    // This has to be an ASSERT: size() is unsigned, so with a shorter list the index size() - 2
    // below would wrap around and read out of bounds.
    ASSERT_GE(list.size(), 2u) << c.what;
    // The check looks at the last two effects because a rotation may put others in front of them.
    // What is fixed is the order at the end: clear the clipboard, then render.
    EXPECT_EQ(list[list.size() - 2], Effect{effect::ClearClipboard{text}}) << c.what;
    EXPECT_EQ(list.back(), render_of(core)) << c.what;
  }
}

// A core with a device starts on the devices screen and drops the copy, so no token rotates and
// nothing reaches the clipboard. The second core is copied from on the pairing screen, and its
// shutdown clears the text without a render after it.
TEST(AppCoreClipboard, CopyOnlyOnThePairingScreenAndShutdownClearsWhatIsLeft) {
  AppCore on_devices = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(on_devices.handle(event::CopyCode{at(kStart + 1), tok(3)}), Effects{});

  AppCore core = started();
  const Effects copied = core.handle(event::CopyCode{at(kStart + 1), tok(3)});
  const ClipboardText text = std::get<effect::CopyText>(copied[0]).text;
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{effect::ClearClipboard{text}});
}

// Quitting is a state between the Quit effect and the Shutdown event. Window, tray and dialog
// events no longer count in it, but reports from devices still do, so that what they change can be
// saved at the end. The copied code and the registered device give the shutdown something to do.
TEST(AppCoreQuit, OnceQuittingTrayWindowAndAboutEventsAreDroppedAndTheRestIsHandled) {
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  core.handle(event::AddDevice{at(kStart + 1), tok(2)});
  const Effects copied = core.handle(event::CopyCode{at(kStart + 2), tok(3)});
  // Quit comes alone: saving and clearing the clipboard wait for Shutdown, as otherwise a sighting
  // that arrives in between would be lost.
  EXPECT_EQ(core.handle(event::TerminationSignal{}), Effects{effect::Quit{}});

  const Event dropped[] = {event::TrayHostChanged{true}, event::CloseRequested{}, event::CancelQuit{},
                           event::ConfirmQuit{},         event::TrayChoice{ports::TrayAction::OpenWindow},
                           event::TrayChoice{ports::TrayAction::About}, event::TrayChoice{ports::TrayAction::Quit},
                           event::ShowWindow{},          event::TerminationSignal{}, event::OpenAbout{}};
  // The index in the failure message is the position of the event's type in the Event variant. It
  // does not tell the three TrayChoice entries apart.
  for (const Event& e : dropped) EXPECT_EQ(core.handle(e), Effects{}) << e.index();

  // This sighting changes the registry after the quit was decided. It is the reason the shutdown
  // below has devices to save, and it saves them before it clears the clipboard.
  EXPECT_TRUE(renders_only(core, event::Seen{fp(1), at(kStart + 3)}));
  EXPECT_EQ(core.handle(event::Shutdown{}),
            (Effects{effect::SaveDevices{core.registry().to_snapshot()},
                     effect::ClearClipboard{std::get<effect::CopyText>(copied[0]).text}}));
  ASSERT_EQ(core.registry().devices[0].last_seen, at(kStart + 3));
}

// ConfirmQuit counts only while the question is open, so its case first sends a close request,
// which opens the question because no tray was reported. The other two paths quit at once.
TEST(AppCoreQuit, EachQuitPathSetsQuittingAndNeverRenders) {
  struct Case {
    const char* what;
    std::vector<Event> before;
    Event quit;
  };
  const Case cases[] = {
      {"signal", {}, event::TerminationSignal{}},
      {"tray", {}, event::TrayChoice{ports::TrayAction::Quit}},
      {"confirmation", {event::CloseRequested{}}, event::ConfirmQuit{}},
  };
  for (const Case& c : cases) {
    AppCore core = started();
    for (const Event& e : c.before) core.handle(e);
    EXPECT_EQ(core.handle(c.quit), Effects{effect::Quit{}}) << c.what;
    // OpenAbout serves as the probe for the quitting state, as it is one of the events dropped
    // there.
    EXPECT_EQ(core.handle(event::OpenAbout{}), Effects{}) << c.what;
  }
}

TEST(AppCoreWindow, CloseHidesToATrayOrAsksToQuit) {
  AppCore core = started();
  // No question is open yet, so neither answer to it has an effect. A stray confirmation must not
  // quit the program.
  EXPECT_EQ(core.handle(event::ConfirmQuit{}), Effects{});
  EXPECT_EQ(core.handle(event::CancelQuit{}), Effects{});

  // Without a tray the close asks for confirmation, which blocks the menu and another close.
  core.handle(event::ToggleLanguageMenu{});
  // The menu opened just before closes along with this, so the question and the menu are not shown
  // together. While the question is open, a toggle cannot bring the menu back.
  EXPECT_TRUE(renders_only(core, event::CloseRequested{}));
  EXPECT_TRUE(core.view().quit_open);
  EXPECT_FALSE(core.view().menu.has_value());
  EXPECT_EQ(core.handle(event::CloseRequested{}), Effects{});
  EXPECT_EQ(core.handle(event::ToggleLanguageMenu{}), Effects{});
  EXPECT_TRUE(renders_only(core, event::CancelQuit{}));
  EXPECT_FALSE(core.view().quit_open);

  // With a tray the window hides; the tray going away shows it again, once.
  EXPECT_EQ(core.handle(event::TrayHostChanged{true}), Effects{});
  // With a tray present the close is answered directly and no question opens. The core has to
  // remember that the window is now hidden for the next step.
  EXPECT_EQ(core.handle(event::CloseRequested{}), Effects{effect::AnswerClose{}});
  // A hidden window without a tray could not be reached any more, so losing the tray brings it
  // back. The same report again yields nothing because the window is no longer hidden.
  EXPECT_EQ(core.handle(event::TrayHostChanged{false}), Effects{effect::ShowWindow{}});
  EXPECT_EQ(core.handle(event::TrayHostChanged{false}), Effects{});

  // These requests pass straight through, although the tray was last reported gone and the window
  // is already showing.
  EXPECT_EQ(core.handle(event::TrayChoice{ports::TrayAction::OpenWindow}), Effects{effect::ShowWindow{}});
  EXPECT_EQ(core.handle(event::TrayChoice{ports::TrayAction::About}), Effects{effect::OpenAbout{}});
  EXPECT_EQ(core.handle(event::ShowWindow{}), Effects{effect::ShowWindow{}});
}

// Two separate comparisons decide the effects. ApplyLanguage appears when the active language
// changes, StoreLanguage when the stored choice changes, and applying comes first. With system Fr
// and De chosen, going back to the system changes both; with system De and De chosen, it changes
// the choice alone.
TEST(AppCoreLanguage, ChoosingALanguage) {
  using i18n::Lang;
  struct Case {
    const char* what;
    Lang system;
    std::optional<Lang> chosen;  // the active language is the chosen one, else the system's
    std::optional<Lang> choice;
    Effects before_render;
    Lang active_after;
    std::optional<Lang> chosen_after;
  };
  const Case cases[] = {
      {"system while following it", Lang::Fr, std::nullopt, std::nullopt, {}, Lang::Fr, std::nullopt},
      {"the chosen language again", Lang::Fr, Lang::De, Lang::De, {}, Lang::De, Lang::De},
      {"the active language while following the system", Lang::Fr, std::nullopt, Lang::Fr,
       {effect::StoreLanguage{Lang::Fr}}, Lang::Fr, Lang::Fr},
      {"another language while following the system", Lang::En, std::nullopt, Lang::De,
       {effect::ApplyLanguage{Lang::De}, effect::StoreLanguage{Lang::De}}, Lang::De, Lang::De},
      {"another chosen language", Lang::En, Lang::Ru, Lang::ZhHans,
       {effect::ApplyLanguage{Lang::ZhHans}, effect::StoreLanguage{Lang::ZhHans}}, Lang::ZhHans, Lang::ZhHans},
      {"back to a different system language", Lang::Fr, Lang::De, std::nullopt,
       {effect::ApplyLanguage{Lang::Fr}, effect::StoreLanguage{std::nullopt}}, Lang::Fr, std::nullopt},
      {"back to the same system language", Lang::De, Lang::De, std::nullopt, {effect::StoreLanguage{std::nullopt}},
       Lang::De, std::nullopt},
  };
  for (const Case& c : cases) {
    // The starting language has to agree with the choice and the system language, as it would
    // after a real start: the choice if there is one, else the system's.
    AppCore core = started({.language = c.chosen.value_or(c.system), .system_language = c.system, .chosen = c.chosen});
    EXPECT_EQ(core.handle(event::ChooseLanguage{c.choice}), Effects{}) << c.what << ": menu closed";
    core.handle(event::ToggleLanguageMenu{});
    // The typed query is there to prove that it is gone when the menu is opened again further
    // down.
    core.handle(event::LanguageQueryChanged{"d"});
    Effects expected = c.before_render;
    const Effects list = core.handle(event::ChooseLanguage{c.choice});
    // The render is added after the event was handled, because render_of reads the core and the
    // expected view must show the new language and the closed menu. The first two cases expect
    // this render and nothing else.
    expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;
    EXPECT_EQ(core.language(), c.active_after) << c.what;
    const ViewModel v = core.view();
    EXPECT_FALSE(v.menu.has_value()) << c.what;
    EXPECT_EQ(v.language_name, i18n::native_name(c.active_after)) << c.what;
    // The menu shows the choice that is now in force.
    core.handle(event::ToggleLanguageMenu{});
    const LanguageMenuView menu = *core.view().menu;
    EXPECT_EQ(menu.query, "") << c.what;
    EXPECT_EQ(menu.system_chosen, !c.chosen_after) << c.what;
    // An empty optional equals no language, so while the system is followed this expects no row to
    // be marked, not even the one of the active language.
    for (const LanguageRow& row : menu.rows) EXPECT_EQ(row.current, row.language == c.chosen_after) << c.what;
  }
}

// Menu events count only while the menu is open, and a query event renders only if the stored
// query really changes. Clearing an empty query therefore yields nothing.
TEST(AppCoreLanguage, TheMenuAndItsQuery) {
  AppCore core = started();
  EXPECT_EQ(core.handle(event::CloseLanguageMenu{}), Effects{});
  EXPECT_EQ(core.handle(event::LanguageQueryChanged{"de"}), Effects{});
  EXPECT_TRUE(renders_only(core, event::ToggleLanguageMenu{}));
  EXPECT_EQ(core.handle(event::ClearLanguageQuery{}), Effects{});

  // 70 characters, the first two of them two bytes long: the first 64 characters are kept.
  const std::string typed = "\u00E9\u00E9" + std::string(68, 'x');
  // The limit counts characters, not bytes: two two-byte letters and 62 x make 64 characters in 66
  // bytes. Cutting by bytes would keep fewer and could split a letter.
  EXPECT_TRUE(renders_only(core, event::LanguageQueryChanged{typed}));
  EXPECT_EQ(core.view().menu->query, "\u00E9\u00E9" + std::string(62, 'x'));
  // The comparison uses the shortened text. The raw input still differs from the stored query, yet
  // no render follows because its first 64 characters are the same.
  EXPECT_EQ(core.handle(event::LanguageQueryChanged{typed}), Effects{});
  EXPECT_TRUE(renders_only(core, event::ClearLanguageQuery{}));
  EXPECT_EQ(core.view().menu->query, "");

  core.handle(event::LanguageQueryChanged{"fr"});
  EXPECT_TRUE(renders_only(core, event::ToggleLanguageMenu{}));
  EXPECT_FALSE(core.view().menu.has_value());
  core.handle(event::ToggleLanguageMenu{});
  // The query "fr" was in place when the toggle closed the menu, so reopening starts afresh.
  EXPECT_EQ(core.view().menu->query, "");
  EXPECT_TRUE(renders_only(core, event::CloseLanguageMenu{}));
}

TEST(AppCoreScreens, ScreensRemovalConfirmationAndTheMenu) {
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  // No device has this id, so no question opens and the menu can still be toggled next.
  EXPECT_EQ(core.handle(event::AskRemove{id_of('2')}), Effects{});
  core.handle(event::ToggleLanguageMenu{});
  EXPECT_TRUE(renders_only(core, event::AskRemove{id_of('1')}));
  EXPECT_FALSE(core.view().menu.has_value());
  EXPECT_EQ(core.handle(event::ToggleLanguageMenu{}), Effects{});
  EXPECT_TRUE(renders_only(core, event::CancelRemove{}));
  EXPECT_EQ(core.handle(event::CancelRemove{}), Effects{});

  // Adding a device leaves the devices screen and drops a pending removal.
  core.handle(event::AskRemove{id_of('1')});
  EXPECT_TRUE(renders_only(core, event::AddDevice{at(kStart + 1), tok(2)}));
  EXPECT_EQ(core.view().screen, Screen::Pairing);
  // The device exists, but removal can be asked for on the devices screen only. The CancelRemove
  // after it finds nothing to cancel, which shows that the pending question was dropped and not
  // merely hidden.
  EXPECT_EQ(core.handle(event::AskRemove{id_of('1')}), Effects{});
  EXPECT_EQ(core.handle(event::CancelRemove{}), Effects{});
  EXPECT_TRUE(renders_only(core, event::BackToDevices{at(kStart + 2), tok(3)}));
  EXPECT_EQ(core.view().screen, Screen::Devices);

  AppCore empty = started();
  // Without devices there is no devices screen to return to, so the event is ignored and the token
  // it carries is not used.
  EXPECT_EQ(empty.handle(event::BackToDevices{at(kStart + 2), tok(3)}), Effects{});
}

// The first notice stays until it is dismissed, and later ones are dropped, not queued, whichever
// of the two kinds they are. That is why the same FolderChecked event has to be sent again after
// the dismissal to be shown.
TEST(AppCoreNotice, OneFolderNoticeAtATime) {
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(core.handle(event::DismissFolderError{}), Effects{});
  EXPECT_TRUE(renders_only(core, event::FolderOpenFailed{"/home/u/Phone"}));
  EXPECT_EQ(core.handle(event::FolderOpenFailed{"/home/u/Other"}), Effects{});
  EXPECT_EQ(core.handle(event::FolderChecked{id_of('1'), "/home/u/Other", 4}), Effects{});
  // The text names the last part of the path and still speaks of Phone, so the two events after it
  // did not replace it.
  EXPECT_EQ(core.view().notice->body,
            "Holvane could not show Phone in the file manager. The folder may have been moved or deleted, or its drive "
            "may not be connected.");
  EXPECT_TRUE(renders_only(core, event::DismissFolderError{}));
  EXPECT_TRUE(renders_only(core, event::FolderChecked{id_of('1'), "/home/u/Other", 4}));
  EXPECT_EQ(core.view().notice->body, "Holvane cannot save files in Other.");
}

TEST(AppCoreReports, SeenSessionsAndNetwork) {
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(core.handle(event::Seen{fp(9), at(kStart + 1)}), Effects{});
  // The unknown fingerprint changed nothing, so there is nothing to save. Shutdown does not end
  // the core's work: the events below are handled as usual.
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});

  EXPECT_EQ(core.handle(event::SyncOpened{id_of('2'), at(kStart + 2), 7, 3}), Effects{});
  EXPECT_TRUE(renders_only(core, event::SyncOpened{id_of('1'), at(kStart + 2), 7, 3}));
  // The report names session 6 while session 7 is open, so it is taken as left over from an
  // earlier session and ignored. The same report with 7 counts.
  EXPECT_EQ(core.handle(event::FileReceived{id_of('1'), at(kStart + 3), 6, 2}), Effects{});
  EXPECT_TRUE(renders_only(core, event::FileReceived{id_of('1'), at(kStart + 3), 7, 2}));

  EXPECT_EQ(core.handle(event::NetworkChanged{kHome}), Effects{});
  // A network without a name is shown by its address. The pairing payload takes the new address at
  // once, without waiting for the token to rotate.
  EXPECT_TRUE(renders_only(core, event::NetworkChanged{{std::nullopt, ports::Ipv4{10, 0, 0, 2}}}));
  EXPECT_EQ(core.view().network.name, "10.0.0.2");
  EXPECT_EQ(core.pairing_payload_text().substr(0, 30), "holvane://pair/v1?h=10.0.0.2&p");

  EXPECT_TRUE(renders_only(core, event::Seen{fp(1), at(kStart + 4)}));
  EXPECT_EQ(core.handle(event::ProbeAbandoned{id_of('1'), 1}), Effects{});
  // The sighting just above is unsaved, so this shutdown writes the registry, unlike the first
  // one.
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{effect::SaveDevices{core.registry().to_snapshot()}});
  EXPECT_EQ(core.registry().to_snapshot().devices[0].last_seen, std::optional<uint64_t>(kStart + 4));
}

// Loads are numbered so that a late answer cannot overwrite a newer one. The last field of the
// rows, 41 here, comes back in the ForgetTooLong effect and in later loads, where it replaces the
// 0 used before a dismissal.
TEST(AppCoreTooLong, LoadsApplyOnlyTheNewestAndDismissalForgetsTheRows) {
  AppCore core = started({.devices = {device('1', "Pixel", 1)}});
  EXPECT_EQ(core.handle(event::PathsTooLong{id_of('2')}), Effects{});
  EXPECT_EQ(core.handle(event::PathsTooLong{id_of('1')}), (Effects{effect::LoadTooLong{id_of('1'), 1, 0}}));
  EXPECT_EQ(core.handle(event::PathsTooLong{id_of('1')}), (Effects{effect::LoadTooLong{id_of('1'), 2, 0}}));
  const TooLongRows rows{{"DCIM/a.jpg", "DCIM/b\tc.jpg"}, 25, 41};
  // Answer 1 arrives after load 2 was asked for and is dropped. Answer 2 is accepted once; its
  // repetition changes nothing.
  EXPECT_EQ(core.handle(event::TooLongRowsLoaded{id_of('1'), rows, 1}), Effects{});
  EXPECT_TRUE(renders_only(core, event::TooLongRowsLoaded{id_of('1'), rows, 2}));
  EXPECT_EQ(core.handle(event::TooLongRowsLoaded{id_of('1'), rows, 2}), Effects{});

  ASSERT_EQ(core.view().devices.too_long.size(), 1u);
  const TooLongAlert collapsed = core.view().devices.too_long[0];
  EXPECT_EQ(collapsed.body,
            "25 files from Pixel were not saved because their paths on this computer would be too long. Rename them or "
            "move them to a shorter folder on the phone, or choose a download folder with a shorter path.");
  EXPECT_EQ(collapsed.paths, std::vector<std::string>{});
  EXPECT_EQ(collapsed.more, "");
  EXPECT_EQ(collapsed.toggle_label, "Show paths of Pixel");

  // The same rows loaded again change nothing shown.
  core.handle(event::PathsTooLong{id_of('1')});
  EXPECT_EQ(core.handle(event::TooLongRowsLoaded{id_of('1'), rows, 3}), Effects{});

  EXPECT_EQ(core.handle(event::ToggleTooLong{id_of('2')}), Effects{});
  EXPECT_TRUE(renders_only(core, event::ToggleTooLong{id_of('1')}));
  const TooLongAlert expanded = core.view().devices.too_long[0];
  EXPECT_EQ(expanded.paths, (std::vector<std::string>{"DCIM/a.jpg", "DCIM/b\\u{0009}c.jpg"}));
  // The total is 25 and two paths are listed, so 23 remain. The tab in the second path is escaped
  // so that it shows.
  EXPECT_EQ(expanded.more, "and 23 more");
  EXPECT_EQ(expanded.toggle_text, "Hide paths");
  EXPECT_EQ(expanded.dismiss_label, "Dismiss for Pixel");

  // No toggling or dismissing while a dialog is in the way.
  core.handle(event::AskRemove{id_of('1')});
  EXPECT_EQ(core.handle(event::DismissTooLong{id_of('1')}), Effects{});
  core.handle(event::CancelRemove{});

  const Effects dismissed = core.handle(event::DismissTooLong{id_of('1')});
  EXPECT_EQ(dismissed, (Effects{effect::ForgetTooLong{id_of('1'), 41}, render_of(core)}));
  EXPECT_TRUE(core.view().devices.too_long.empty());
  EXPECT_EQ(core.handle(event::DismissTooLong{id_of('1')}), Effects{});
  // The load number goes on from 3 to 4 after the dismissal, so an answer still on its way from
  // before cannot pass for the new one.
  EXPECT_EQ(core.handle(event::PathsTooLong{id_of('1')}), (Effects{effect::LoadTooLong{id_of('1'), 4, 41}}));
  EXPECT_EQ(core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{{}, 0, 0}, 4}), Effects{});
}

// The string constructor repeats a single char, so characters of several bytes need this helper.
std::string repeat(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

// A path is escaped first and measured afterwards. Up to 160 characters it is shown whole; beyond
// that the first 60, an ellipsis and the last 99 remain, again 160 in total. For example, 60 + 2 +
// 99 = 161 characters lose just the "xy" in the middle.
TEST(AppCoreTooLong, LongPathsAreCutInTheMiddleAfterEscaping) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::string head(60, 'h');
  const std::string tail(99, 't');
  const Case cases[] = {
      {std::string(160, 'p'), std::string(160, 'p')},
      {head + "xy" + tail, head + "\u2026" + tail},
      // The escape makes a 155-character path 162 characters long.
      {std::string(60, 'h') + "\u200B" + std::string(94, 't'), head + "\u2026" + "200B}" + std::string(94, 't')},
      // The head ends inside an escape.
      {std::string(58, 'h') + "\u200B" + std::string(100, 't'), std::string(58, 'h') + "\\u" + "\u2026" + tail},
      // Characters of several bytes count once.
      {repeat("\u00E9", 70) + repeat("\u00E4", 100), repeat("\u00E9", 60) + "\u2026" + repeat("\u00E4", 99)},
      {repeat("\U0001F600", 160), repeat("\U0001F600", 160)},
  };
  for (const Case& c : cases) {
    // A new core for each path keeps the load number at 1, which the loaded rows have to match.
    AppCore core = started({.devices = {device('1', "Pixel", 1)}});
    core.handle(event::PathsTooLong{id_of('1')});
    core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{{c.path}, 1, 5}, 1});
    // Paths are listed only in the expanded banner, so without this step the list would be empty.
    core.handle(event::ToggleTooLong{id_of('1')});
    const TooLongAlert alert = core.view().devices.too_long.at(0);
    EXPECT_EQ(alert.paths, std::vector<std::string>{c.shown});
    EXPECT_EQ(alert.more, "");
  }
}

}  // namespace
}  // namespace app_test
