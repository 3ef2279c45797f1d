// The view model of the pairing screen, the network chip, the notice and pair dialogs and the
// language menu, in English and in other languages.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

using i18n::Lang;

// Checks the texts and flags that AppCore::view builds from the core's state, by putting a core
// into a known state and comparing the resulting view model. Most tests run a table of cases with
// a fresh core for each row, so no row depends on the one before. Before start the view already
// has its titles, network chip and language, but the pairing part is empty until a start supplies
// the first token.
TEST(AppView, BeforeStartEverythingButThePairingCodeIsThere) {
  const AppCore core = configured({});
  const ViewModel v = core.view();
  EXPECT_EQ(v.product_name, "Holvane");
  EXPECT_EQ(v.pairing_title, "Pair your phone");
  EXPECT_EQ(v.pairing_instruction, "Open Holvane on your Android phone, tap Scan QR code and point the camera here.");
  EXPECT_EQ(v.network, (NetworkChip{"No network", "No network"}));
  EXPECT_FALSE(v.pairing.has_value());
  EXPECT_EQ(v.language_name, "English");
  EXPECT_EQ(v.language_label, "Language: English");
  EXPECT_FALSE(v.notice || v.pair_confirm || v.menu || v.quit_open);
  EXPECT_EQ(v.screen, Screen::Pairing);
}

TEST(AppView, ThePairingScreenInEachLanguage) {
  struct Case {
    Lang lang;
    const char* title;
    const char* countdown;
    const char* copy;
    const char* this_computer;
    const char* chip_summary;
    const char* language_label;
    const char* confirm_title;
  };
  const Case cases[] = {
      {Lang::En, "Pair your phone", "New code in 1:00", "Copy code", "This computer: abab",
       "Wi\u2011Fi network: Home", "Language: English", "Allow Tab?"},
      {Lang::Ru, "Сопряжение с телефоном", "Новый код через 1:00", "Копировать код", "Этот компьютер: abab",
       "Сеть Wi\u2011Fi: Home", "Язык: Русский", "Разрешить сопряжение с Tab?"},
      {Lang::ZhHans, "配对手机", "1:00 后更换配对码", "复制配对码", "此电脑：abab", "Wi\u2011Fi 网络：Home",
       "语言：中文（简体）", "允许 Tab 配对吗？"},
      {Lang::De, "Smartphone koppeln", "Neuer Code in 1:00", "Code kopieren", "Dieser Computer: abab", "WLAN: Home",
       "Sprache: Deutsch", "Tab zulassen?"},
  };
  for (const Case& c : cases) {
    AppCore core = started({.language = c.lang});
    const ViewModel v = core.view();
    EXPECT_EQ(v.pairing_title, c.title);
    // This long text is compared with the catalogue entry, which shows the right entry and
    // language are used without repeating the wording here.
    EXPECT_EQ(v.pairing_instruction, i18n::text(c.lang, i18n::entry::pairing_instruction));
    ASSERT_TRUE(v.pairing.has_value());
    EXPECT_EQ(v.pairing->countdown, c.countdown);
    EXPECT_EQ(v.pairing->copy_label, c.copy);
    EXPECT_EQ(v.pairing->this_computer, c.this_computer);
    EXPECT_EQ(v.network.summary, c.chip_summary);
    EXPECT_EQ(v.language_label, c.language_label);
    // The attempt uses up tok(1) and leaves a request waiting, so a core shared between languages
    // would refuse the next row.
    core.handle(event::PairAttempt{pair_request("Tab", tok(1)), fp(0x42), at(kStart + 1), tok(2), id_of('e'), 1});
    EXPECT_EQ(core.view().pair_confirm->title, c.confirm_title);
  }
  // The dialog's body is checked in one more language: the model and Android version go in
  // unchanged, and the sentence around them is translated.
  AppCore ru = started({.language = Lang::Ru});
  ru.handle(event::PairAttempt{pair_request("Tab", tok(1)), fp(0x42), at(kStart + 1), tok(2), id_of('e'), 1});
  EXPECT_EQ(ru.view().pair_confirm->body,
            "Pixel 8 Pro · Android 14. Разрешайте, только если на телефоне показан этот код.");
}

TEST(AppView, CountdownAndLifeOfTheCode) {
  struct Case {
    TimePoint now;  // the token was issued at kStart and expires at kStart + 60
    const char* time;
    float life;
  };
  // Seconds are rounded up: 0.8 s after issue 59.2 s remain, shown as 1:00, while the life is the
  // exact 59.2 / 60. After expiry both stay at zero. With the clock one second back, 61 s remain
  // and read 1:01, but the life stops at 1. At 4000 s back, 4060 s remain, which would be 67:40
  // and is capped at 59:59.
  const Case cases[] = {
      {at(kStart), "1:00", 1.0f},
      {at(kStart, 800'000'000), "1:00", (0.2f + 59.0f) / 60.0f},
      {at(kStart + 1), "0:59", 59.0f / 60.0f},
      {at(kStart + 53), "0:07", 7.0f / 60.0f},
      {at(kStart + 60), "0:00", 0.0f},
      {at(kStart + 61), "0:00", 0.0f},
      {at(kStart - 1), "1:01", 1.0f},      // the clock stepped back
      {at(kStart - 4000), "59:59", 1.0f},  // an hour or more
  };
  for (const Case& c : cases) {
    // The paired device is needed because the Seen event below names its certificate.
    AppCore core = started({.devices = {device('1', "Pixel", 1)}});
    core.handle(event::Seen{fp(1), c.now});  // moves the core's time without a tick's rotation
    const PairingView p = *core.view().pairing;
    EXPECT_EQ(p.countdown, std::string("New code in ") + c.time) << c.now.secs;
    // The expected fractions are computed in float, so an exact comparison could fail on rounding.
    EXPECT_FLOAT_EQ(p.life, c.life) << c.now.secs;
    EXPECT_TRUE(p.has_devices);
  }
}

TEST(AppView, TheNetworkChipAndHint) {
  struct Case {
    ports::NetworkState network;
    NetworkChip chip;
    bool hint_names_network;
  };
  // This wording is used when there is no usable network name; an address is shown in the chip but
  // not in the hint.
  const std::string same_wifi =
      "Your phone must be on the same Wi\u2011Fi too. The code changes every minute so only someone next to this "
      "computer can pair.";
  const Case cases[] = {
      {kHome, {"Home", "Wi\u2011Fi network: Home"}, true},
      {{" Home ", std::nullopt}, {" Home ", "Wi\u2011Fi network:  Home "}, true},
      {{" \u3000\t", ports::Ipv4{192, 168, 1, 20}}, {"192.168.1.20", "Local network: 192.168.1.20"}, false},
      {{"", std::nullopt}, {"No network", "No network"}, false},
      {{std::nullopt, std::nullopt}, {"No network", "No network"}, false},
  };
  for (const Case& c : cases) {
    const AppCore core = started({.network = c.network});
    const ViewModel v = core.view();
    EXPECT_EQ(v.network, c.chip);
    // The name is dereferenced in this branch only, since the other rows include one without a
    // name.
    if (c.hint_names_network) {
      EXPECT_EQ(v.pairing->network_hint, "Your phone must be on " + *c.network.name +
                                             " too. The code changes every minute so only someone next to this "
                                             "computer can pair.");
    } else {
      EXPECT_EQ(v.pairing->network_hint, same_wifi);
    }
  }
}

TEST(AppView, FolderNoticeTexts) {
  struct Case {
    Event event;
    NoticeView notice;
  };
  // Notices show just the last part of a path, here "x". The path "/" has no such part and is
  // shown whole.
  const std::string folder = "/home/u/.local/share/x";
  const std::string app_files = "x holds Holvane's own program or data. A phone could save files there that run on this computer.";
  // The number in FolderChecked picks the text: 0 and 1 share one, 2 and 3 another, and 4 a third.
  // The 9 row shows that a number outside these gets the same text as 4.
  const Case cases[] = {
      {event::FolderOpenFailed{folder},
       {"Cannot open the folder", "Holvane could not show x in the file manager. The folder may have been moved or "
                                  "deleted, or its drive may not be connected."}},
      {event::FolderChecked{id_of('1'), folder, 0}, {"Choose another folder", "x cannot be used as a download folder."}},
      {event::FolderChecked{id_of('1'), folder, 1}, {"Choose another folder", "x cannot be used as a download folder."}},
      {event::FolderChecked{id_of('1'), folder, 2}, {"Choose another folder", app_files}},
      {event::FolderChecked{id_of('1'), folder, 3}, {"Choose another folder", app_files}},
      {event::FolderChecked{id_of('1'), folder, 4}, {"Choose another folder", "Holvane cannot save files in x."}},
      {event::FolderChecked{id_of('1'), folder, 9}, {"Choose another folder", "Holvane cannot save files in x."}},
      {event::FolderChecked{id_of('1'), "/", 4}, {"Choose another folder", "Holvane cannot save files in /."}},
  };
  for (const Case& c : cases) {
    // The FolderChecked rows refer to device '1', so it has to be paired before the event arrives.
    AppCore core = started({.devices = {device('1', "Pixel", 1)}});
    core.handle(c.event);
    EXPECT_EQ(core.view().notice, c.notice);
  }
}

TEST(AppView, TheLanguageMenu) {
  struct Case {
    Lang lang;
    std::string query;
    size_t rows;
    const char* heading;
    const char* count;
    const char* no_match;
  };
  const Case cases[] = {
      {Lang::En, "", 11, "Languages", "11 languages", ""},
      {Lang::En, " \u00A0", 11, "Languages", "11 languages", ""},
      {Lang::En, "fran", 1, "Results", "1 language", ""},
      {Lang::En, "  zzz ", 0, "Results", "0 languages", "No language matches \u201Czzz\u201D"},
      {Lang::Ru, "", 11, "Языки", "11 языков", ""},
      {Lang::Ru, "ru", 1, "Результаты", "1 язык", ""},
      {Lang::Ru, "zzz", 0, "Результаты", "0 языков", "Языки по запросу «zzz» не найдены"},
      {Lang::ZhHans, "", 11, "全部语言", "11 种语言", ""},
  };
  for (const Case& c : cases) {
    // No language is chosen here, so the core follows the system, whose language differs from the
    // displayed one in some rows.
    AppCore core = started({.language = c.lang, .system_language = Lang::Ru});
    core.handle(event::ToggleLanguageMenu{});
    core.handle(event::LanguageQueryChanged{c.query});
    const LanguageMenuView m = *core.view().menu;
    // The query comes back exactly as typed, spaces included, although the search ignores them.
    EXPECT_EQ(m.query, c.query);
    EXPECT_EQ(m.rows.size(), c.rows) << c.query;
    EXPECT_EQ(m.heading, c.heading) << c.query;
    EXPECT_EQ(m.count_text, c.count) << c.query;
    EXPECT_EQ(m.no_match, c.no_match) << c.query;
    // The expected flag is derived from the heading: any heading other than the catalogue's normal
    // one means a search is on.
    EXPECT_EQ(m.searching, c.heading != i18n::text(c.lang, i18n::entry::languages_heading)) << c.query;
    // The system language is named in its own language, whatever language the menu is in.
    EXPECT_EQ(m.system_name, "Русский");
    EXPECT_TRUE(m.system_chosen);
    // While the system setting is followed, no row is marked as current, not even the Russian one.
    for (const LanguageRow& row : m.rows) EXPECT_FALSE(row.current);
  }

  AppCore core = started({.chosen = Lang::Fr});
  core.handle(event::ToggleLanguageMenu{});
  core.handle(event::LanguageQueryChanged{"fran"});
  const LanguageMenuView m = *core.view().menu;
  ASSERT_EQ(m.rows.size(), 1u);
  // Each name is split into the text before the match, the match and the text after it. "fran"
  // matches "Fran" regardless of case; "French" does not contain it, so that name stays whole in
  // the first part.
  EXPECT_EQ(m.rows[0], (LanguageRow{{"", "Fran", "\u00E7ais"}, {"French", "", ""}, true, Lang::Fr}));
  EXPECT_FALSE(m.system_chosen);
}

}  // namespace
}  // namespace app_test
