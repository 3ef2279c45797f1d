// Pairing stories through AppCore::handle: a phone's attempt with the shown code, the user's
// answer, abandonment, the 60-second auto-deny, competing attempts and the 32-device limit.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

// Drives AppCore::handle with events and checks three things after them: the returned effects in
// order, the view and the registry. A pairing runs in two steps. An attempt with the shown token
// opens the confirmation, and AllowPair then asks for a save without touching the registry.
// DevicesSaved reports how that save went and decides whether the phone is accepted or told
// Unavailable. Each scenario builds its own core, and time moves through the timestamps in the
// events, so expiry can be tested to the nanosecond.
constexpr uint64_t kPending = 77;
// The already paired devices mostly use small fingerprint seeds (1 to 32), so 0x42 is a
// certificate the core has not seen. One test below gives a stored device this same seed on
// purpose, to make the attempt a re-pairing.
const Fingerprint kPhone = fp(0x42);

// The shown token after start is tok(1), valid until kStart + 60.
event::PairAttempt attempt(TokenBytes carried, TimePoint now, uint64_t pending_id = kPending,
                           const Fingerprint& phone = kPhone, std::string name = "Pixel 8") {
  // tok(5) becomes the shown code once the carried one is used up, so later attempts in a test
  // must carry tok(5). id_of('e') is the id offered for a new device; a certificate that is
  // already registered keeps its old id instead.
  return event::PairAttempt{pair_request(std::move(name), carried), phone, now, tok(5), id_of('e'), pending_id};
}

std::string code_text(const Fingerprint& phone) {
  const uint32_t code = protocol::pairing::confirmation_code(kOwn, phone);
  // Division and remainder split the code into two groups of three, both zero-padded: 123456 gives
  // "123 456" and 7 gives "000 007".
  return fmt::format("{:03} {:03}", code / 1000, code % 1000);
}

TEST(AppPairing, AnAllowedAttemptPairsTheDevice) {
  AppCore core = started();
  // The menu is opened first so that the test can show the incoming attempt closing it.
  core.handle(event::ToggleLanguageMenu{});
  const std::string shown = core.pairing_payload_text();

  EXPECT_TRUE(renders_only(core, attempt(tok(1), at(kStart + 20))));
  ViewModel v = core.view();
  EXPECT_FALSE(v.menu.has_value());
  EXPECT_NE(core.pairing_payload_text(), shown);  // the used code is replaced at once
  // The new code's minute runs from the attempt at kStart + 20. Had it kept the old expiry, the
  // countdown would read 0:40.
  EXPECT_EQ(v.pairing->countdown, "New code in 1:00");
  ASSERT_TRUE(v.pair_confirm.has_value());
  // The title uses the name the phone sent, while the body uses its model. The last field is the
  // name warning, empty here because no other device is paired.
  EXPECT_EQ(*v.pair_confirm, (PairConfirmView{"Pixel 8", "Allow Pixel 8?",
                                              "Pixel 8 Pro · Android 14. Allow it only if your phone shows this code.",
                                              code_text(kPhone), std::nullopt}));

  // Asked to be stored; the phone hears "paired", the gate admits it and its card shows only once
  // the store holds it.
  const Effects allowed = core.handle(event::AllowPair{});
  EXPECT_TRUE(core.registry().devices.empty());
  v = core.view();
  EXPECT_FALSE(v.pair_confirm.has_value());
  EXPECT_EQ(v.screen, Screen::Pairing);
  // Comparing allowed.at(0) with itself fixes just the list's length and the final Render. Its
  // content is checked further down against save_of(core), which can match only once the registry
  // holds the device.
  EXPECT_EQ(allowed, (Effects{allowed.at(0), render_of(core)}));
  // The first answer used up the dialog, so a repeated click must not ask for a second save.
  EXPECT_EQ(core.handle(event::AllowPair{}), Effects{});

  const Effects saved = core.handle(event::DevicesSaved{true});
  ASSERT_EQ(core.registry().devices.size(), 1u);
  const registry::Device& d = core.registry().devices[0];
  EXPECT_EQ(d.id, id_of('e'));
  EXPECT_EQ(d.name, "Pixel 8");
  EXPECT_EQ(d.model, "Pixel 8 Pro");
  EXPECT_EQ(d.paired_at, at(kStart + 20));
  EXPECT_EQ(d.last_seen, at(kStart + 20));
  EXPECT_EQ(d.fingerprint, kPhone);
  EXPECT_EQ(allowed.at(0), save_of(core));
  // The order counts here: the answer to the phone comes first, then the gate entry that admits
  // it, then the redraw.
  EXPECT_EQ(saved, (Effects{answer({PairOutcome::Accepted{id_of('e')}}, kPending),
                            effect::UpdateGate{{GateEntry{id_of('e'), std::nullopt, kPhone, false}}}, render_of(core)}));
  EXPECT_EQ(core.view().screen, Screen::Devices);
  // With no save outstanding, a further result must not answer the phone or change the gate again.
  EXPECT_EQ(core.handle(event::DevicesSaved{true}), Effects{});
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});  // nothing left unsaved
}

// The store cannot take the allowed device: the phone is refused as if the desktop were
// unavailable, nothing of the pairing is kept, and the save is tried again.
TEST(AppPairing, AnAllowedPairingTheStoreCannotHoldIsRefused) {
  // This device has kPhone's certificate and was paired 200 days ago, past the 180-day limit. The
  // folder is there so that the comparison with the earlier registry would notice if the failed
  // pairing lost it.
  const registry::Device expired = with_folder(device('1', "Pixel", 0x42, at(kStart - 200 * 86'400)), "/home/u/Phone");
  const struct {
    const char* what;
    std::vector<registry::Device> paired;
  } cases[] = {
      {"a first phone", {}},
      {"an expired certificate paired again", {expired, device('2', "Tab", 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppCore core = started({.devices = c.paired});
    // AddDevice puts tok(2) on show, so the attempt below has to carry tok(2) and not the start
    // token.
    core.handle(event::AddDevice{at(kStart + 1), tok(2)});
    const registry::DeviceRegistry before = core.registry();
    core.handle(attempt(tok(2), at(kStart + 2)));
    const Effects allowed = core.handle(event::AllowPair{});
    ASSERT_EQ(effects_of<effect::SaveDevices>(allowed).size(), 1u);
    // The requested save already includes the new pairing. With nothing paired the count goes from
    // 0 to 1; with two paired it stays 2, because the known certificate replaces its entry instead
    // of adding one.
    EXPECT_EQ(effects_of<effect::SaveDevices>(allowed)[0].snapshot.devices.size(), std::max<size_t>(c.paired.size(), 1));

    // The answer stands alone: the dialog closed when the user allowed the phone, and the gate
    // never gained an entry, so neither needs an update.
    EXPECT_EQ(core.handle(event::DevicesSaved{false}), (Effects{answer({PairOutcome::Unavailable{}}, kPending)}));
    EXPECT_EQ(core.registry(), before);
    const ViewModel v = core.view();
    EXPECT_EQ(v.screen, Screen::Pairing);
    EXPECT_FALSE(v.pair_confirm.has_value());
    if (!c.paired.empty()) {
      // The old entry must come back as it was, still expired, and not half renewed by the failed
      // attempt.
      EXPECT_EQ(card_of(v, '1').state, DeviceState::Expired);
    }

    // Every tick saves again until the store takes it; the answer is not given twice.
    for (int64_t t = 3; t < 5; ++t) {
      const Effects tick = core.handle(event::Tick{at(kStart + t), 60, tok(3)});
      // The retry writes the registry as it was before the attempt, without the refused device.
      // That matters because the failed save had asked the store to hold it.
      EXPECT_EQ(effects_of<effect::SaveDevices>(tick), std::vector<effect::SaveDevices>{{before.to_snapshot()}}) << t;
      // The result is false at t = 3 and true at t = 4, so the tick at t = 4 has to save again and
      // the one at t = 5 must not.
      EXPECT_EQ(core.handle(event::DevicesSaved{t == 4}), Effects{}) << t;
    }
    EXPECT_TRUE(effects_of<effect::SaveDevices>(core.handle(event::Tick{at(kStart + 5), 60, tok(3)})).empty());
    EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});
  }
}

// Quitting before the store answered keeps the device out of the last save and answers nothing.
TEST(AppPairing, ShutdownBeforeTheStoreAnsweredDropsTheAllowedDevice) {
  AppCore core = started({.devices = {device('1', "Tab", 1)}});
  core.handle(event::AddDevice{at(kStart + 1), tok(2)});
  const registry::RegistrySnapshot before = core.registry().to_snapshot();
  core.handle(attempt(tok(2), at(kStart + 2)));
  core.handle(event::AllowPair{});
  // The save requested by AllowPair already carried the new phone, so quitting has to send one
  // more without it. The expected list holds no answer for the phone.
  EXPECT_EQ(core.handle(event::Shutdown{}), (Effects{effect::SaveDevices{before}}));
  // A result that arrives after shutdown must not complete the dropped pairing.
  EXPECT_EQ(core.handle(event::DevicesSaved{true}), Effects{});
}

TEST(AppPairing, DeniedAbandonedAndUnansweredRequests) {
  struct Case {
    const char* what;
    std::vector<Event> before;  // events that must leave the request pending
    Event end;
    std::optional<PairOutcome> answer;  // with a Render after it; none: the Render alone
  };
  // The request arrives at kStart + 10, so its 60 seconds end at kStart + 70: a tick one
  // nanosecond earlier leaves it open and the tick at 70 denies it. A tick before the arrival time
  // also denies it, so a clock set back cannot keep the dialog open. An abandonment counts only if
  // its pending id matches, which is why kPending + 1 changes nothing.
  const Case cases[] = {
      {"denied", {}, event::DenyPair{}, PairOutcome{PairOutcome::Denied{}}},
      {"abandoned", {event::PairAbandoned{kPending + 1}}, event::PairAbandoned{kPending}, std::nullopt},
      {"unanswered for 60 s",
       {event::Tick{at(kStart + 69, 999'999'999), 60, tok(6)}},
       event::Tick{at(kStart + 70), 60, tok(7)},
       PairOutcome{PairOutcome::Denied{}}},
      {"arrived after the clock went back", {}, event::Tick{at(kStart + 9, 999'999'999), 60, tok(7)},
       PairOutcome{PairOutcome::Denied{}}},
  };
  for (const Case& c : cases) {
    AppCore core = started();
    core.handle(attempt(tok(1), at(kStart + 10)));
    for (const Event& e : c.before) {
      const Effects list = core.handle(e);
      // A tick redraws for the countdown, while an abandonment of some other request has no effect
      // at all.
      const Effects expected = std::holds_alternative<event::Tick>(e) ? Effects{render_of(core)} : Effects{};
      EXPECT_EQ(list, expected) << c.what;
      EXPECT_TRUE(core.view().pair_confirm.has_value()) << c.what;
    }
    const Effects list = core.handle(c.end);
    Effects expected;
    // A phone that gave up gets no answer; in the other cases the answer comes before the redraw.
    if (c.answer) expected.push_back(answer(*c.answer, kPending));
    expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;
    EXPECT_FALSE(core.view().pair_confirm.has_value()) << c.what;
    // The request is gone however it ended, so a late click on Deny must not send a second answer.
    EXPECT_EQ(core.handle(event::DenyPair{}), Effects{}) << c.what;
    EXPECT_TRUE(core.registry().devices.empty()) << c.what;
  }
}

TEST(AppPairing, OneRequestPendingAtATime) {
  AppCore core = started();
  // This uses up tok(1) and shows tok(5). The second phone below therefore has both a spent code
  // and a busy dialog against it; it hears InvalidToken, so the token is judged before the place.
  core.handle(attempt(tok(1), at(kStart + 10)));
  const std::string first = core.view().pair_confirm->title;

  // A second phone that scanned the same code: that code was consumed by the first attempt.
  EXPECT_EQ(core.handle(attempt(tok(1), at(kStart + 11), 78, fp(0x43), "Tab")),
            Effects{answer({PairOutcome::InvalidToken{}}, 78)});
  // A third phone with the new code while the first still waits.
  EXPECT_EQ(core.handle(attempt(tok(5), at(kStart + 12), 79, fp(0x44), "Tab")),
            Effects{answer({PairOutcome::Unavailable{}}, 79)});
  // The refused phones call themselves "Tab", so an unchanged title proves they did not replace
  // the waiting request. Being refused as busy does not use up tok(5) either: the fourth phone
  // carries it again and hears Unavailable, not InvalidToken.
  EXPECT_EQ(core.view().pair_confirm->title, first);
  core.handle(event::AllowPair{});
  // Until the store has answered, the allowed request still holds the place.
  EXPECT_EQ(core.handle(attempt(tok(5), at(kStart + 13), 80, fp(0x45), "Tab")),
            Effects{answer({PairOutcome::Unavailable{}}, 80)});
  // The acceptance goes to the first phone's pending id, whatever arrived while the store was
  // busy.
  EXPECT_EQ(core.handle(event::DevicesSaved{true})[0], answer({PairOutcome::Accepted{id_of('e')}}, kPending));
}

TEST(AppPairing, TheTokenIsValidUntilOneNanosecondBeforeItsExpiry) {
  AppCore passes = started();
  EXPECT_TRUE(renders_only(passes, attempt(tok(1), at(kStart + 59, 999'999'999))));
  EXPECT_TRUE(passes.view().pair_confirm.has_value());

  AppCore refused = started();
  const std::string shown = refused.pairing_payload_text();
  const Effects list = refused.handle(attempt(tok(1), at(kStart + 60)));
  // At exactly kStart + 60 the token is already invalid. The attempt itself replaces the expired
  // code without waiting for a tick, hence the Render after the answer.
  EXPECT_EQ(list, (Effects{answer({PairOutcome::InvalidToken{}}, kPending), render_of(refused)}));
  EXPECT_NE(refused.pairing_payload_text(), shown);
  EXPECT_FALSE(refused.view().pair_confirm.has_value());
}

TEST(AppPairing, ThirtyTwoDevicesAdmitOnlyAKnownCertificate) {
  std::vector<registry::Device> devices;
  for (int i = 0; i < 32; ++i) {
    // The seeds run from 1 to 32 and so never equal kPhone's 0x42, which is 66. The id '1' is a
    // placeholder, overwritten below because the ids must differ.
    registry::Device d = device('1', "Phone " + std::to_string(i), static_cast<uint8_t>(i + 1));
    std::string id(32, '0');
    // The last two characters are the index in hex: 5 ends in "05" and 17 in "11".
    id[30] = "0123456789abcdef"[i / 16];
    id[31] = "0123456789abcdef"[i % 16];
    d.id = *DeviceId::parse(id);
    devices.push_back(std::move(d));
  }
  // One device gets folder data, so the test can tell a renewed entry from one created afresh.
  devices[5].folder = "/home/u/Phone";
  devices[5].folder_size = 1234;
  devices[5].archived_through = archive::ArchivePeriod::parse("2025-01");
  const registry::Device old = devices[5];

  AppCore core = started({.devices = devices});
  core.handle(event::AddDevice{at(kStart + 1), tok(2)});
  const Effects refused = core.handle(attempt(tok(2), at(kStart + 2)));
  // The limit refuses the phone before any dialog opens. It does not use up the code, as the next
  // attempt succeeds with the same tok(2).
  EXPECT_EQ(refused, (Effects{answer({PairOutcome::TooManyDevices{}}, kPending), render_of(core)}));
  EXPECT_FALSE(core.view().pair_confirm.has_value());

  EXPECT_TRUE(renders_only(core, attempt(tok(2), at(kStart + 3), kPending, old.fingerprint, "Renamed")));
  core.handle(event::AllowPair{});
  // The phone is told the id it had before, not the id_of('e') offered with the attempt.
  EXPECT_EQ(core.handle(event::DevicesSaved{true}).at(0), answer({PairOutcome::Accepted{old.id}}, kPending));
  ASSERT_EQ(core.registry().devices.size(), 32u);
  // The entry is renewed in place at index 5. Name and pairing time come from the new attempt; id,
  // folder, size and archive progress stay.
  const registry::Device& now = core.registry().devices[5];
  EXPECT_EQ(now.id, old.id);
  EXPECT_EQ(now.name, "Renamed");
  EXPECT_EQ(now.folder, old.folder);
  EXPECT_EQ(now.folder_size, old.folder_size);
  EXPECT_EQ(now.archived_through, old.archived_through);
  EXPECT_EQ(now.paired_at, at(kStart + 3));
}

TEST(AppPairing, ShutdownDropsAPendingRequestWithoutAnAnswer) {
  AppCore core = started();
  core.handle(attempt(tok(1), at(kStart + 10)));
  // A request the user never allowed has not asked for a save, so quitting has nothing to write.
  EXPECT_EQ(core.handle(event::Shutdown{}), Effects{});
  EXPECT_EQ(core.handle(event::AllowPair{}), Effects{});
}

TEST(AppPairing, TheDialogWarnsOfANameAlreadyPairedByAnotherCertificate) {
  struct Case {
    std::string name;
    Fingerprint phone;
    bool warns;
  };
  // The paired device is "Pixel" with fp(1). "PIXEL" matches it, so letter case is ignored, and a
  // warning needs both an equal name and a different certificate.
  const Case cases[] = {
      {"PIXEL", kPhone, true},
      {"pixel", fp(1), false},  // the paired Pixel itself pairing again
      {"Pixe1", kPhone, false},  // look-alikes are not considered here
  };
  for (const Case& c : cases) {
    AppCore core = started({.devices = {device('1', "Pixel", 1)}});
    core.handle(event::AddDevice{at(kStart + 1), tok(2)});
    core.handle(attempt(tok(2), at(kStart + 2), kPending, c.phone, c.name));
    const auto warning = core.view().pair_confirm->name_warning;
    if (c.warns) {
      // The warning quotes the name the new phone sent, "PIXEL", and not the stored spelling.
      EXPECT_EQ(warning, "Another device named " + c.name + " is already paired.");
    } else {
      EXPECT_EQ(warning, std::nullopt) << c.name;
    }
  }
}

TEST(AppPairing, TheCodeAlwaysShowsSixDigits) {
  // Look for a phone certificate whose code is below 1000.
  Fingerprint phone{};
  // Starting at 1000 lets the loop run at least once.
  uint32_t code = 1000;
  for (uint32_t seed = 0; code >= 1000; ++seed) {
    // The seed is spread over three bytes, low byte first, so each round tries another
    // certificate: 300 gives 0x2C, 0x01, 0x00.
    phone[0] = static_cast<uint8_t>(seed);
    phone[1] = static_cast<uint8_t>(seed >> 8);
    phone[2] = static_cast<uint8_t>(seed >> 16);
    code = protocol::pairing::confirmation_code(kOwn, phone);
  }
  AppCore core = started();
  core.handle(attempt(tok(1), at(kStart + 1), kPending, phone));
  // A code of 42 has to appear as "000 042"; without padding the user would compare "0 42" with
  // the phone.
  EXPECT_EQ(core.view().pair_confirm->code, fmt::format("000 {:03}", code));
}

}  // namespace
}  // namespace app_test
