// The devices screen of the view model: cards with their states, pairing dates and folder
// panels, the header's summary, the remove confirmation and the low-disk and archive banners,
// in English and in Russian.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

using i18n::Lang;

// The age at which a pairing expires, in seconds: 180 days of 86,400 s.
constexpr int64_t kLimit = 15'552'000;
// Sizes are decimal, so this is shown as exactly "1 TB".
constexpr uint64_t kTerabyte = 1'000'000'000'000;

// Comparing with a default DevicesView covers the whole screen at once, including the summary,
// which stays empty and does not read "0 devices".
TEST(AppDevicesView, NoDeviceNoCardsNoSummaryNoBanners) {
  const AppCore core = started();
  EXPECT_EQ(core.view().devices, DevicesView{});
}

// The rules are tried in the order expired, paused, receiving, connected, offline. Devices 1 and 2
// each meet more than one of them, so swapping two rules shows up as a wrong card.
TEST(AppDevicesView, TheFirstMatchingRuleGivesEachCardItsState) {
  // The time lies 100 s after the start, which leaves room for the reports sent 45 to 50 s before
  // it.
  const int64_t now = kStart + 100;
  struct Row {
    char id;
    DeviceState state;
    const char* en;
    const char* ru;
  };
  const Row rows[] = {
      {'1', DeviceState::Expired, "Expired \u00B7 pair again", "Срок истёк · выполните сопряжение снова"},
      {'2', DeviceState::Paused, "Paused \u00B7 disk full", "Приостановлено · диск заполнен"},
      {'3', DeviceState::Receiving, "Receiving \u00B7 3 files left", "Приём · осталось 3 файла"},
      {'4', DeviceState::Connected, "Connected", "Подключено"},
      {'5', DeviceState::Offline, "Offline \u00B7 seen just now", "Не в сети · последняя активность: только что"},
      {'6', DeviceState::Offline, "Offline", "Не в сети"},
      {'7', DeviceState::Offline, "Offline \u00B7 seen 2 h ago", "Не в сети · последняя активность: 2 ч назад"},
      {'8', DeviceState::Connected, "Connected", "Подключено"},
  };
  for (const Lang lang : {Lang::En, Lang::Ru}) {
    // Paired exactly the limit ago, which already counts as expired. One second less and the full
    // disk reported below would make this card paused.
    registry::Device expired = with_folder(device('1', "A", 1, at(now - kLimit)), "/a");
    registry::Device remembered = device('7', "G", 7);
    remembered.last_seen = at(now - 7'200);  // seen before start-up: not in this run's seen set
    AppCore core = started({.devices = {expired, with_folder(device('2', "B", 2), "/b"), device('3', "C", 3),
                                        device('4', "D", 4), device('5', "E", 5), device('6', "F", 6), remembered,
                                        device('8', "H", 8)},
                            .language = lang});
    core.handle(event::DiskFull{id_of('1'), "/a", 1, kTerabyte, at(now - 50)});
    core.handle(event::DiskFull{id_of('2'), "/b", 1, kTerabyte, at(now - 50)});
    // Device 2 has an open session with 9 files left as well as a full disk, and the full disk
    // wins.
    core.handle(event::SyncOpened{id_of('2'), at(now - 50), 70, 9});
    core.handle(event::SyncOpened{id_of('3'), at(now - 50), 71, 3});
    // Devices 4 and 5 sit on either side of the limit: 45 s since the last sighting is still
    // connected, one nanosecond more is offline. Device 6 gets no report and has no stored
    // sighting, so its status has no "seen" part.
    core.handle(event::Seen{fp(4), at(now - 45)});
    core.handle(event::Seen{fp(5), at(now - 46, 999'999'999)});
    // A sighting 5 s in the future, as after a clock change, counts as connected and gives no
    // negative age.
    core.handle(event::Seen{fp(8), at(now + 5)});
    // The tick comes last because it sets the time against which the ages of the sightings are
    // measured.
    core.handle(event::Tick{at(now), 60, tok(2)});

    const ViewModel v = core.view();
    ASSERT_EQ(v.devices.cards.size(), 8u);
    for (const Row& r : rows) {
      const DeviceCard card = card_of(v, r.id);
      EXPECT_EQ(card.state, r.state) << r.id;
      EXPECT_EQ(card.status, lang == Lang::En ? r.en : r.ru) << r.id;
    }
    // Paused, receiving and the two connected devices count as online.
    EXPECT_EQ(v.devices.summary, lang == Lang::En ? "8 devices \u00B7 4 online" : "8 устройств · 4 в сети");
  }
}

// English needs two plural forms and Russian three, so the Russian rows use 1, 3 and 5 devices.
// The online count is varied separately and does not affect the form of the noun.
TEST(AppDevicesView, TheSummaryCountsDevicesAndThoseOnline) {
  struct Case {
    Lang lang;
    size_t devices;
    size_t receiving;
    const char* summary;
  };
  const Case cases[] = {
      {Lang::En, 1, 0, "1 device \u00B7 0 online"},
      {Lang::En, 3, 1, "3 devices \u00B7 1 online"},
      {Lang::Ru, 1, 1, "1 устройство · 1 в сети"},
      {Lang::Ru, 3, 2, "3 устройства · 2 в сети"},
      {Lang::Ru, 5, 0, "5 устройств · 0 в сети"},
  };
  for (const Case& c : cases) {
    std::vector<registry::Device> devices;
    // Ids run from '1' upwards and the numbers from 1, so the devices stay distinct. This works
    // for up to nine devices, after which the id would no longer be a digit.
    for (size_t i = 0; i < c.devices; ++i) devices.push_back(device(static_cast<char>('1' + i), "P", static_cast<uint8_t>(i + 1)));
    AppCore core = started({.devices = devices, .language = c.lang});
    // An open session with a file left is enough to count as online. The other devices have not
    // been seen and count as offline.
    for (size_t i = 0; i < c.receiving; ++i) core.handle(event::SyncOpened{devices[i].id, at(kStart + 1), 70, 1});
    EXPECT_EQ(core.view().devices.summary, c.summary);
  }
}

// Both the pairing time and the current time are moved by the UTC offset before their calendar
// days are compared, so the same instant can be today in one zone and yesterday in another.
TEST(AppDevicesView, ThePairingDateIsTodayOrDayAndMonthWithTheYearWhenItDiffers) {
  // The core's now is 2025-02-19T21:20Z.
  struct Case {
    TimePoint paired;
    int32_t offset;
    const char* en;
    const char* ru;
  };
  // At kStart - 78,600 the offset decides: 23:30Z becomes 00:30 on the 19th at +60 and 22:30 on
  // the 18th at -60. The 2024 row has today's day and month, so it fails if the year is left out
  // of the comparison. The last row checks a time before 1970, where the seconds are negative.
  const Case cases[] = {
      {at(kStart - 3'600), 60, "Android 14 \u00B7 paired today", "Android 14 · сопряжено сегодня"},
      // 2025-02-18T23:30Z is already the 19th an hour east of UTC, and still the 18th an hour west.
      {at(kStart - 78'600), 60, "Android 14 \u00B7 paired today", "Android 14 · сопряжено сегодня"},
      {at(kStart - 78'600), -60, "Android 14 \u00B7 paired 18 Feb", "Android 14 · сопряжено 18 февр."},
      {at(1'736'078'400), 60, "Android 14 \u00B7 paired 5 Jan", "Android 14 · сопряжено 5 янв."},
      {at(1'708'344'000), 60, "Android 14 \u00B7 paired 19 Feb 2024", "Android 14 · сопряжено 19 февр. 2024"},
      {at(-86'400, 500), 0, "Android 14 \u00B7 paired 31 Dec 1969", "Android 14 · сопряжено 31 дек. 1969"},
  };
  for (const Case& c : cases) {
    for (const Lang lang : {Lang::En, Lang::Ru}) {
      // The core is only configured here because the offset arrives with the Started event, which
      // is changed before it is sent.
      AppCore core = configured({.devices = {device('1', "Pixel", 1, c.paired)}, .language = lang});
      event::Started start = started_event();
      start.utc_offset_minutes = c.offset;
      core.handle(start);
      EXPECT_EQ(card_of(core.view(), '1').detail, lang == Lang::En ? c.en : c.ru) << c.paired.secs;
    }
  }
}

// A measured problem takes priority over the size in the registry, and without either the size
// reads as being measured. Only an unavailable folder is marked as such; an unreadable one stays
// available with an unknown size.
TEST(AppDevicesView, TheFolderPanel) {
  struct Case {
    const char* what;
    std::optional<uint64_t> size;
    std::optional<FolderMeasurement> measured;
    const char* en;
    const char* ru;
    bool available;
  };
  // The unit is chosen after rounding to one decimal: 999,949 bytes give 999.9 KB, while 999,950
  // would give 1000.0 KB and so move up to 1.0 MB.
  const Case cases[] = {
      {"empty", 0, std::nullopt, "0 B", "0 B", true},
      {"below a megabyte", 999'949, std::nullopt, "999.9 KB", "999.9 KB", true},
      {"rounds up to a megabyte", 999'950, std::nullopt, "1.0 MB", "1.0 MB", true},
      {"measuring", std::nullopt, std::nullopt, "Measuring\u2026", "Подсчёт размера…", true},
      {"unreadable", std::nullopt, FolderMeasurement{FolderMeasurement::Unreadable{}}, "Size unknown",
       "Размер неизвестен", true},
      {"unavailable with a known size", 5'000, FolderMeasurement{FolderMeasurement::Unavailable{}}, "Not available",
       "Недоступно", false},
  };
  for (const Case& c : cases) {
    for (const Lang lang : {Lang::En, Lang::Ru}) {
      AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), "/home/u/Phone", c.size)}, .language = lang});
      // The measurement is sent only in the cases that have one; the others show what the registry
      // alone gives.
      if (c.measured) core.handle(event::FolderMeasured{*c.measured, id_of('1'), 1});
      const FolderView f = *card_of(core.view(), '1').folder;
      const std::string size = lang == Lang::En ? c.en : c.ru;
      EXPECT_EQ(f.size, size) << c.what;
      EXPECT_EQ(f.description, "/home/u/Phone \u00B7 " + size) << c.what;
      EXPECT_EQ(f.available, c.available) << c.what;
    }
  }

  AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), "/home/u/Phone/", 1'250'000),
                                      with_folder(device('2', "Tab", 2), "/media/b\xFF"), device('3', "Bare", 3)}});
  // The name ignores the trailing slash while the path keeps it as stored. 1,250,000 bytes lie
  // halfway between 1.2 and 1.3 MB and round up.
  EXPECT_EQ(card_of(core.view(), '1').folder,
            (FolderView{"Phone", "/home/u/Phone/", "1.3 MB", "Folder Phone", "/home/u/Phone/ \u00B7 1.3 MB",
                        "Open folder Phone", true}));
  // The byte FF cannot occur in UTF-8, so the view shows the replacement character in its place,
  // in the name as well as in the path.
  const FolderView lossy = *card_of(core.view(), '2').folder;
  EXPECT_EQ(lossy.name, "b\uFFFD");
  EXPECT_EQ(lossy.path, "/media/b\uFFFD");
  EXPECT_FALSE(card_of(core.view(), '3').folder.has_value());

  AppCore ru = configured({.devices = {with_folder(device('1', "Pixel", 1), "/", 7)}, .language = Lang::Ru});
  // Without the ability to open folders the panel has no open label, but the folder still counts
  // as available. The root folder checks a second edge: its name is "/" and not empty.
  ru.set_can_open_folders(false);
  ru.handle(started_event());
  EXPECT_EQ(card_of(ru.view(), '1').folder, (FolderView{"/", "/", "7 B", "Папка /", "/ · 7 B", std::nullopt, true}));
}

// Names that differ only in case count as the same, so "Pixel" and "pixel" need a suffix to be
// told apart, while "Fold" keeps its plain name. The labels and the question use the suffixed name
// too, as otherwise it would be unclear which device is about to be removed.
TEST(AppDevicesView, CardsConfirmationAndTitlesUseDisplayNames) {
  registry::Device tablet = device('2', "pixel", 2);
  tablet.kind = protocol::device::DeviceKind::Tablet;
  for (const Lang lang : {Lang::En, Lang::Ru}) {
    AppCore core = started({.devices = {device('1', "Pixel", 1), tablet, device('3', "Fold", 3)}, .language = lang});
    core.handle(event::AskRemove{id_of('2')});
    const ViewModel v = core.view();
    const DeviceCard card = card_of(v, '2');
    EXPECT_EQ(card.id, std::string(32, '2'));
    EXPECT_EQ(card.name, "pixel \u00B7 0202");
    EXPECT_EQ(card.kind, protocol::device::DeviceKind::Tablet);
    EXPECT_EQ(card_of(v, '3').name, "Fold");
    if (lang == Lang::En) {
      EXPECT_EQ(card.remove_label, "Remove pixel \u00B7 0202");
      EXPECT_EQ(card.choose_label, "Choose folder for pixel \u00B7 0202");
      EXPECT_EQ(v.devices.confirm, (ConfirmView{std::string(32, '2'), "Remove pixel \u00B7 0202?"}));
    } else {
      EXPECT_EQ(card.remove_label, "Удалить pixel · 0202");
      EXPECT_EQ(card.choose_label, "Выбрать папку для pixel · 0202");
      EXPECT_EQ(v.devices.confirm, (ConfirmView{std::string(32, '2'), "Удалить pixel · 0202?"}));
    }
  }
}

// The share in use is rounded down to whole per mille, so 100.0% appears only when nothing is
// free: one free byte of a terabyte gives 999. Sizes are rounded to the nearest, which is why the
// same row still reads "1 TB used".
TEST(AppDevicesView, TheLowDiskBanner) {
  struct Case {
    uint64_t free;
    uint64_t total;
    uint16_t per_mille;
    const char* percent;
    const char* used;
    const char* free_of_total;
    const char* free_text;
  };
  // The last two rows guard the arithmetic. A total of 0 must not lead to a division, and more
  // free than total space is capped at the total, as the unsigned subtraction for the used space
  // would otherwise wrap around.
  const Case cases[] = {
      {0, kTerabyte, 1000, "Disk 100.0% full", "1 TB used", "0 B free of 1 TB", "0 B"},
      {1, kTerabyte, 999, "Disk 99.9% full", "1 TB used", "1 B free of 1 TB", "1 B"},
      {5, 10'000, 999, "Disk 99.9% full", "10 KB used", "5 B free of 10 KB", "5 B"},  // 99.95 rounds to 99.9
      {27'000'000'000, kTerabyte, 973, "Disk 97.3% full", "973 GB used", "27 GB free of 1 TB", "27 GB"},
      {1'500'000'000, 2'000'000'000, 250, "Disk 25.0% full", "500 MB used", "1.5 GB free of 2 GB", "1.5 GB"},
      {0, 0, 0, "Disk 0.0% full", "0 B used", "0 B free of 0 B", "0 B"},
      {5'000'000'000, 2'000'000'000, 0, "Disk 0.0% full", "0 B used", "2 GB free of 2 GB", "2 GB"},
  };
  for (const Case& c : cases) {
    AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), "/a")}});
    // The report names the device's current folder, and that pauses receiving for the device.
    core.handle(event::DiskFull{id_of('1'), "/a", c.free, c.total, at(kStart + 1)});
    const DiskAlert a = *core.view().devices.disk;
    EXPECT_EQ(a.per_mille, c.per_mille) << c.free << " of " << c.total;
    EXPECT_EQ(a.percent, c.percent) << c.free << " of " << c.total;
    EXPECT_EQ(a.used, c.used) << c.free << " of " << c.total;
    EXPECT_EQ(a.free_of_total, c.free_of_total) << c.free << " of " << c.total;
    EXPECT_EQ(a.body, std::string("Only ") + c.free_text +
                          " is free on this computer. Receiving from Pixel is paused until you free up space. Files "
                          "stay on the phone in the meantime.")
        << c.free << " of " << c.total;
  }
}

// Fullest means the fewest free bytes, not the highest share in use. Fold is 77.5% full but has
// 900 MB left, so the figures come from a disk with 500 MB left, although that one is only 50.0%
// full.
TEST(AppDevicesView, TheLowDiskBannerNamesEveryPausedDeviceWithTheFiguresOfTheFullest) {
  for (const Lang lang : {Lang::En, Lang::Ru}) {
    AppCore core = started({.devices = {with_folder(device('1', "Pixel", 1), "/a"), with_folder(device('2', "Tab", 2), "/b"),
                                        with_folder(device('3', "Fold", 3), "/c"), with_folder(device('4', "Idle", 4), "/d")},
                            .language = lang});
    // The reports arrive in the reverse of the registry order, so neither the list of names nor
    // the choice between equal disks can depend on which came first. Idle has a folder but no
    // report and is not named.
    core.handle(event::DiskFull{id_of('3'), "/c", 900'000'000, 4'000'000'000, at(kStart + 1)});
    core.handle(event::DiskFull{id_of('2'), "/b", 500'000'000, 2'000'000'000, at(kStart + 1)});
    core.handle(event::DiskFull{id_of('1'), "/a", 500'000'000, 1'000'000'000, at(kStart + 1)});
    // Pixel and Tab tie on free space: Pixel comes first in the registry and gives the figures.
    const DiskAlert a = *core.view().devices.disk;
    EXPECT_EQ(a.per_mille, 500);
    if (lang == Lang::En) {
      EXPECT_EQ(a.body, "Only 500 MB is free on this computer. Receiving from Pixel, Tab and Fold is paused until you "
                        "free up space. Files stay on the phone in the meantime.");
      EXPECT_EQ(a.used, "500 MB used");
      EXPECT_EQ(a.free_of_total, "500 MB free of 1 GB");
      EXPECT_EQ(a.percent, "Disk 50.0% full");
    } else {
      // Size units and the decimal point stay the same in Russian; just the words around them
      // change.
      EXPECT_EQ(a.body, "На этом компьютере свободно только 500 MB. Приём файлов с Pixel, Tab и Fold приостановлен, "
                        "пока вы не освободите место. Тем временем файлы остаются на телефоне.");
      EXPECT_EQ(a.used, "Занято: 500 MB");
      EXPECT_EQ(a.free_of_total, "Свободно 500 MB из 1 GB");
      EXPECT_EQ(a.percent, "Диск заполнен на 50.0%");
    }
  }
}

// The second device is there to force the suffix into the texts of the first. The counts 1, 22 and
// 25 and 1,025 cover the singular and the plural forms of both languages, and the last also the
// thousands separator.
TEST(AppDevicesView, TheTooLongBannerInEachLanguage) {
  struct Case {
    Lang lang;
    uint64_t count;
    const char* body_start;
    const char* more;
    const char* toggle_text;
    const char* toggle_label;
    const char* dismiss_label;
  };
  const Case cases[] = {
      {Lang::En, 1, "1 file from Pixel \u00B7 0101 was not saved", "", "Hide paths", "Hide paths of Pixel \u00B7 0101",
       "Dismiss for Pixel \u00B7 0101"},
      {Lang::En, 25, "25 files from Pixel \u00B7 0101 were not saved", "and 5 more", "Hide paths",
       "Hide paths of Pixel \u00B7 0101", "Dismiss for Pixel \u00B7 0101"},
      {Lang::Ru, 22, "22 файла с устройства Pixel · 0101 не сохранены", "и ещё 2", "Скрыть пути",
       "Скрыть пути для Pixel · 0101", "Закрыть уведомление для Pixel · 0101"},
      {Lang::Ru, 1'025, "1,025 файлов с устройства Pixel · 0101 не сохранены", "и ещё 1,005", "Скрыть пути",
       "Скрыть пути для Pixel · 0101", "Закрыть уведомление для Pixel · 0101"},
  };
  for (const Case& c : cases) {
    AppCore core = started({.devices = {device('1', "Pixel", 1), device('2', "pixel", 2)}, .language = c.lang});
    core.handle(event::PathsTooLong{id_of('1')});
    // At most 20 paths are passed along with the full count, and the "more" text gives the
    // difference: 25 - 20 = 5 and 1,025 - 20 = 1,005. With a count of 1 nothing is left over and
    // the text is empty.
    const std::vector<std::string> paths(c.count < 20 ? c.count : 20, "DCIM/a.jpg");
    core.handle(event::TooLongRowsLoaded{id_of('1'), TooLongRows{paths, c.count, 9}, 1});
    // The banner starts collapsed, so it is expanded first to have paths to count and the "Hide"
    // labels to compare.
    core.handle(event::ToggleTooLong{id_of('1')});
    const std::vector<TooLongAlert> alerts = core.view().devices.too_long;
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].body.starts_with(c.body_start)) << alerts[0].body;
    EXPECT_EQ(alerts[0].paths.size(), paths.size());
    EXPECT_EQ(alerts[0].more, c.more);
    EXPECT_EQ(alerts[0].toggle_text, c.toggle_text);
    EXPECT_EQ(alerts[0].toggle_label, c.toggle_label);
    EXPECT_EQ(alerts[0].dismiss_label, c.dismiss_label);
  }
}

}  // namespace
}  // namespace app_test
