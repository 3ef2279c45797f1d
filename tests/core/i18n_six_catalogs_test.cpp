// Checks the French, Italian, German, Dutch, Spanish and European Portuguese catalogues against
// the English texts: same entries, same placeholders, well-formed text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/i18n/catalog.hpp"

namespace {

using holvane_core::i18n::Catalog;

// The English texts, kept here so this test stands on its own.
constexpr Catalog kEnglish = {
    "Pair your phone",  // 0 pairing_title
    "Open Holvane on your Android phone, tap Scan QR code and point the camera here.",  // 1 pairing_instruction
    "No network",  // 2 no_network
    "Your phone must be on {ssid} too. The code changes every minute so only someone next to this computer can pair.",  // 3 network_hint_ssid
    "Your phone must be on the same Wi\u2011Fi too. The code changes every minute so only someone next to this computer can pair.",  // 4 network_hint_same_wifi
    "Wi\u2011Fi network: {ssid}",  // 5 network_wifi
    "Local network: {ip}",  // 6 network_local
    "New code in {time}",  // 7 code_countdown
    "Connected",  // 8 status_connected
    "Offline",  // 9 status_offline
    "Offline · seen {when}",  // 10 status_offline_seen
    "Paused · disk full",  // 11 status_paused_disk_full
    "Expired · pair again",  // 12 status_expired
    "just now",  // 13 just_now
    "on {date}",  // 14 on_date
    "Android {version} · paired {when}",  // 15 device_subtitle
    "today",  // 16 today
    "Size unknown",  // 17 size_unknown
    "Measuring…",  // 18 measuring
    "Not available",  // 19 not_available
    "Folder {name}",  // 20 folder_named
    "Remove {name}",  // 21 remove_named
    "Choose folder for {name}",  // 22 choose_folder_for
    "Open folder {name}",  // 23 open_folder_named
    "Cannot open the folder",  // 24 open_folder_failed_title
    "Holvane could not show {name} in the file manager. The folder may have been moved or deleted, or its drive may not be connected.",  // 25 open_folder_failed_body
    "Choose a folder for {name}",  // 26 choose_folder_dialog_title
    "Remove {name}?",  // 27 remove_confirm_title
    "Allow {name}?",  // 28 pair_confirm_title
    "{model} · Android {version}. Allow it only if your phone shows this code.",  // 29 pair_confirm_body
    "Another device named {name} is already paired.",  // 30 pair_name_warning
    "Allow",  // 31 allow_label
    "Deny",  // 32 deny_label
    "Only {free} is free on this computer. Receiving from {names} is paused until you free up space. Files stay on the phone in the meantime.",  // 33 disk_full_body
    "{size} used",  // 34 disk_used
    "{free} free of {total}",  // 35 disk_free_of_total
    "Disk {percent} full",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} and {last}",  // 38 join_last
    "Version {version}",  // 39 version
    "Open Holvane",  // 40 tray_open
    "About",  // 41 tray_about
    "Quit",  // 42 tray_quit
    "Network",  // 43 network_label
    "Get the Android app",  // 44 play_title
    "Scan with your phone camera to open Google Play.",  // 45 play_body
    "QR code linking to Holvane on Google Play",  // 46 play_qr_label
    "Open in browser",  // 47 open_in_browser_label
    "Cancel",  // 48 cancel_label
    "Pairing",  // 49 pairing_label
    "Back to devices",  // 50 back_to_devices_label
    "Pairing QR code",  // 51 pairing_qr_label
    "Renew now",  // 52 renew_now_label
    "Copy code",  // 53 copy_code_label
    "Code copied",  // 54 code_copied_label
    "Phone",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Folder size",  // 57 folder_size_label
    "No download folder",  // 58 no_folder_title
    "Files from this device wait on it until you choose where to save them.",  // 59 no_folder_body
    "Choose folder",  // 60 choose_folder_label
    "Devices",  // 61 devices_title
    "Not enough disk space",  // 62 disk_full_title
    "Check again",  // 63 check_again_label
    "Archiving failed",  // 64 archive_failed_title
    "The files of {names} could not be put into an archive. Nothing was deleted from the folder. Holvane tries again within an hour.",  // 65 archive_failed_body
    "No paired devices. Add one to start receiving files.",  // 66 no_devices_text
    "Add device",  // 67 add_device_label
    "It stops sending files here and has to scan a new code to pair again. Files already saved stay in their folder.",  // 68 remove_body
    "Remove",  // 69 remove_label
    "Quit Holvane?",  // 70 quit_title
    "Phones cannot send files while Holvane is not running.",  // 71 quit_body
    "Quit",  // 72 quit_label
    "About Holvane",  // 73 about_title
    "Receives files from your phones over the local Wi\u2011Fi.",  // 74 about_blurb
    "Close",  // 75 close_label
    "OK",  // 76 ok_label
    "Language",  // 77 language_title
    "Language: {language}",  // 78 language_current
    "Search languages",  // 79 search_placeholder
    "Clear search",  // 80 clear_search_label
    "System language",  // 81 system_language_label
    "Languages",  // 82 languages_heading
    "Results",  // 83 results_heading
    "Not on the list? With any other system language, Holvane shows English.",  // 84 language_footnote
    "No language matches “{query}”",  // 85 no_language_matches
    "Holvane is available in 11 languages. With any other system language, it shows English.",  // 86 no_match_body
    "Show all languages",  // 87 show_all_languages_label
    "Holvane receives files from your phones over the local Wi\u2011Fi.",  // 88 product_blurb
    "Paths too long",  // 89 too_long_title
    "Show paths",  // 90 show_paths
    "Hide paths",  // 91 hide_paths
    "Show paths of {name}",  // 92 show_paths_of
    "Hide paths of {name}",  // 93 hide_paths_of
    "Dismiss",  // 94 dismiss_label
    "Dismiss for {name}",  // 95 dismiss_for
    "This computer: {tag}",  // 96 this_computer
    "Choose another folder",  // 97 folder_refused_title
    "{name} holds Holvane's own program or data. A phone could save files there that run on this computer.",  // 98 folder_holds_app_files
    "Holvane cannot save files in {name}.",  // 99 folder_not_writable
    "{name} cannot be used as a download folder.",  // 100 folder_unusable
    "Receiving · {count} file left",  // 101 receiving_files_left_one
    "Receiving · {count} files left",  // 102 receiving_files_left_few
    "Receiving · {count} files left",  // 103 receiving_files_left_other
    "{count} min ago",  // 104 minutes_ago_one
    "{count} min ago",  // 105 minutes_ago_few
    "{count} min ago",  // 106 minutes_ago_other
    "{count} h ago",  // 107 hours_ago_one
    "{count} h ago",  // 108 hours_ago_few
    "{count} h ago",  // 109 hours_ago_other
    "{count} d ago",  // 110 days_ago_one
    "{count} d ago",  // 111 days_ago_few
    "{count} d ago",  // 112 days_ago_other
    "{count} device",  // 113 device_count_one
    "{count} devices",  // 114 device_count_few
    "{count} devices",  // 115 device_count_other
    "{count} online",  // 116 online_count_one
    "{count} online",  // 117 online_count_few
    "{count} online",  // 118 online_count_other
    "{count} language",  // 119 language_count_one
    "{count} languages",  // 120 language_count_few
    "{count} languages",  // 121 language_count_other
    "{count} file from {name} was not saved because its path on this computer would be too long. Rename it or move it to a shorter folder on the phone, or choose a download folder with a shorter path.",  // 122 too_long_message_one
    "{count} files from {name} were not saved because their paths on this computer would be too long. Rename them or move them to a shorter folder on the phone, or choose a download folder with a shorter path.",  // 123 too_long_message_few
    "{count} files from {name} were not saved because their paths on this computer would be too long. Rename them or move them to a shorter folder on the phone, or choose a download folder with a shorter path.",  // 124 too_long_message_other
    "and {count} more",  // 125 and_more_one
    "and {count} more",  // 126 and_more_few
    "and {count} more",  // 127 and_more_other
    "Jan",  // 128 month_jan
    "Feb",  // 129 month_feb
    "Mar",  // 130 month_mar
    "Apr",  // 131 month_apr
    "May",  // 132 month_may
    "Jun",  // 133 month_jun
    "Jul",  // 134 month_jul
    "Aug",  // 135 month_aug
    "Sep",  // 136 month_sep
    "Oct",  // 137 month_oct
    "Nov",  // 138 month_nov
    "Dec",  // 139 month_dec
};

// The sorted placeholders ("{name}", ...) of a text; an unmatched brace is returned as itself.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '}') continue;
    size_t j = i + 1;
    while (text[i] == '{' && j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
    if (text[i] == '{' && j > i + 1 && j < text.size() && text[j] == '}') {
      out.emplace_back(text.substr(i, j - i + 1));
      i = j;
    } else {
      out.emplace_back(1, text[i]);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Named {
  const char* code;
  const Catalog* catalog;
};

const Named kCatalogs[] = {
    {"fr", &holvane_core::i18n::fr::CATALOG}, {"it", &holvane_core::i18n::it::CATALOG},
    {"de", &holvane_core::i18n::de::CATALOG}, {"nl", &holvane_core::i18n::nl::CATALOG},
    {"es", &holvane_core::i18n::es::CATALOG}, {"pt_pt", &holvane_core::i18n::pt_pt::CATALOG},
};

TEST(SixCatalogs, EnglishTableIsWellFormed) {
  EXPECT_EQ(placeholders(kEnglish[35]), (std::vector<std::string>{"{free}", "{total}"}));
  EXPECT_EQ(placeholders("a { b} {c"), (std::vector<std::string>{"{", "{", "}"}));
  for (size_t k = 101; k <= 127; ++k) EXPECT_EQ(placeholders(kEnglish[k]).front(), "{count}") << k;
}

TEST(SixCatalogs, EveryEntryKeepsTheEnglishPlaceholders) {
  for (const auto& [code, catalog] : kCatalogs) {
    for (size_t k = 0; k < holvane_core::i18n::kEntryCount; ++k) {
      const std::string_view text = (*catalog)[k];
      SCOPED_TRACE(std::string(code) + " entry " + std::to_string(k) + ": " + std::string(text));
      ASSERT_FALSE(text.empty());
      EXPECT_TRUE(holvane_base::utf8::is_valid(text));
      EXPECT_NE(text.front(), ' ');
      EXPECT_NE(text.back(), ' ');
      EXPECT_EQ(text.find("Wi-Fi"), std::string_view::npos) << "Wi-Fi takes a non-breaking hyphen";
      EXPECT_EQ(placeholders(text), placeholders(kEnglish[k]));
    }
  }
}

TEST(SixCatalogs, FixedTranslations) {
  struct Case {
    const Catalog* catalog;
    size_t entry;
    std::string_view text;
  };
  const Case cases[] = {
      {&holvane_core::i18n::fr::CATALOG, 13, "à l’instant"},
      {&holvane_core::i18n::fr::CATALOG, 14, "le {date}"},
      {&holvane_core::i18n::de::CATALOG, 128, "Jan."},
      {&holvane_core::i18n::de::CATALOG, 129, "Feb."},
      {&holvane_core::i18n::de::CATALOG, 130, "März"},
      // Sizes such as "1 GB" or "1.5 GB" take no agreeing adjective.
      {&holvane_core::i18n::fr::CATALOG, 35, "Libre\u00A0: {free} sur {total}"},
      {&holvane_core::i18n::it::CATALOG, 34, "In uso: {size}"},
      {&holvane_core::i18n::it::CATALOG, 14, "{date}"},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.catalog)[c.entry], c.text) << c.entry;
}

// French sets a no-break space (U+00A0 or the narrow U+202F) before : ; ? ! and » and after «.
TEST(SixCatalogs, FrenchPunctuationTakesNoBreakSpaces) {
  const auto no_break_before = [](std::string_view text, size_t at) {
    return text.substr(0, at).ends_with("\u00A0") || text.substr(0, at).ends_with("\u202F");
  };
  const std::string_view open_quote = "\u00AB";
  const std::string_view close_quote = "\u00BB";
  size_t checked = 0;
  for (size_t k = 0; k < holvane_core::i18n::kEntryCount; ++k) {
    const std::string_view text = holvane_core::i18n::fr::CATALOG[k];
    for (size_t i = 0; i < text.size(); ++i) {
      const std::string_view rest = text.substr(i);
      if (rest.starts_with(open_quote)) {
        ++checked;
        const std::string_view after = rest.substr(open_quote.size());
        EXPECT_TRUE(after.starts_with("\u00A0") || after.starts_with("\u202F")) << "entry " << k << ": " << text;
      } else if (rest.starts_with(close_quote) || std::string_view(":;?!").find(text[i]) != std::string_view::npos) {
        ++checked;
        EXPECT_TRUE(no_break_before(text, i)) << "entry " << k << ": " << text;
      }
    }
  }
  EXPECT_GE(checked, 10u);
}

}  // namespace
