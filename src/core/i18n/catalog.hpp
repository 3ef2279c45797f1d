// The message catalogues: one constant table of texts per UI language, read by entry number.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/i18n/lang.hpp"

namespace holvane_core::i18n {

// One more than the highest entry number, month_dec = 139. It sizes every catalogue, so adding an
// entry means raising it and adding a text to each language's table.
inline constexpr size_t kEntryCount = 140;
using Catalog = std::array<std::string_view, kEntryCount>;

// Builds a catalogue from exactly kEntryCount texts, none of them empty; anything else fails to compile.
template <size_t N>
consteval Catalog make_catalog(const std::string_view (&texts)[N]) {
  // N is deduced from the braced list, so a missing or surplus text stops the build here. Only the
  // count is checked: two texts in swapped places still compile, so their order has to be kept by
  // hand.
  static_assert(N == kEntryCount, "a catalogue holds exactly kEntryCount texts");
  Catalog catalog{};
  for (size_t i = 0; i < N; ++i) {
    // Nothing is ever thrown at run time. The function is consteval, and reaching a throw during
    // constant evaluation is a compile error.
    if (texts[i].empty()) throw "a catalogue text is empty";
    // Copies the view, not the characters; the texts themselves stay in the string literals.
    catalog[i] = texts[i];
  }
  return catalog;
}

namespace en { extern const Catalog CATALOG; }
namespace ru { extern const Catalog CATALOG; }
namespace zh_hans { extern const Catalog CATALOG; }
namespace sr_latn { extern const Catalog CATALOG; }
namespace hi { extern const Catalog CATALOG; }
namespace fr { extern const Catalog CATALOG; }
namespace it { extern const Catalog CATALOG; }
namespace de { extern const Catalog CATALOG; }
namespace nl { extern const Catalog CATALOG; }
namespace es { extern const Catalog CATALOG; }
namespace pt_pt { extern const Catalog CATALOG; }

// Entry numbers. Entries 101 to 127 are plural triples (one, few, other); 128 to 139 are the
// month abbreviations, January first.
namespace entry {
// Each number is an index into the catalogue arrays, so it must equal the position of its text in
// every language's list. Inserting an entry in the middle shifts all later numbers, including the
// plural triples and the months, and needs the same insertion in each list.
inline constexpr size_t pairing_title = 0;
inline constexpr size_t pairing_instruction = 1;
inline constexpr size_t no_network = 2;
// The two hints differ in their placeholders: the German text of this one takes {ssid}, while that
// of network_hint_same_wifi takes none and so needs no network name.
inline constexpr size_t network_hint_ssid = 3;
inline constexpr size_t network_hint_same_wifi = 4;
inline constexpr size_t network_wifi = 5;
inline constexpr size_t network_local = 6;
inline constexpr size_t code_countdown = 7;
inline constexpr size_t status_connected = 8;
inline constexpr size_t status_offline = 9;
inline constexpr size_t status_offline_seen = 10;
inline constexpr size_t status_paused_disk_full = 11;
inline constexpr size_t status_expired = 12;
// Used by format_relative_in for less than a minute elapsed and for moments in the future.
inline constexpr size_t just_now = 13;
// Wraps the date text that format_relative_in builds for moments 30 days old or older. The
// placeholder must be {date}, the name under which the code passes it.
inline constexpr size_t on_date = 14;
inline constexpr size_t device_subtitle = 15;
inline constexpr size_t today = 16;
inline constexpr size_t size_unknown = 17;
inline constexpr size_t measuring = 18;
inline constexpr size_t not_available = 19;
inline constexpr size_t folder_named = 20;
inline constexpr size_t remove_named = 21;
inline constexpr size_t choose_folder_for = 22;
inline constexpr size_t open_folder_named = 23;
inline constexpr size_t open_folder_failed_title = 24;
inline constexpr size_t open_folder_failed_body = 25;
inline constexpr size_t choose_folder_dialog_title = 26;
inline constexpr size_t remove_confirm_title = 27;
inline constexpr size_t pair_confirm_title = 28;
// The German text takes {model} and {version}, whereas the title and the name warning around it
// take {name}.
inline constexpr size_t pair_confirm_body = 29;
inline constexpr size_t pair_name_warning = 30;
inline constexpr size_t allow_label = 31;
inline constexpr size_t deny_label = 32;
inline constexpr size_t disk_full_body = 33;
inline constexpr size_t disk_used = 34;
inline constexpr size_t disk_free_of_total = 35;
inline constexpr size_t disk_percent_full = 36;
// This and join_last are templates for building a list of names in steps. With the German texts, A
// and B joined by this one give "A, B", and joining C to that by join_last gives "A, B und C".
inline constexpr size_t join_next = 37;
inline constexpr size_t join_last = 38;
inline constexpr size_t version = 39;
inline constexpr size_t tray_open = 40;
inline constexpr size_t tray_about = 41;
inline constexpr size_t tray_quit = 42;
inline constexpr size_t network_label = 43;
inline constexpr size_t play_title = 44;
inline constexpr size_t play_body = 45;
inline constexpr size_t play_qr_label = 46;
inline constexpr size_t open_in_browser_label = 47;
inline constexpr size_t cancel_label = 48;
inline constexpr size_t pairing_label = 49;
inline constexpr size_t back_to_devices_label = 50;
inline constexpr size_t pairing_qr_label = 51;
inline constexpr size_t renew_now_label = 52;
inline constexpr size_t copy_code_label = 53;
inline constexpr size_t code_copied_label = 54;
inline constexpr size_t phone_label = 55;
inline constexpr size_t tablet_label = 56;
inline constexpr size_t folder_size_label = 57;
inline constexpr size_t no_folder_title = 58;
inline constexpr size_t no_folder_body = 59;
inline constexpr size_t choose_folder_label = 60;
inline constexpr size_t devices_title = 61;
inline constexpr size_t disk_full_title = 62;
inline constexpr size_t check_again_label = 63;
inline constexpr size_t archive_failed_title = 64;
inline constexpr size_t archive_failed_body = 65;
inline constexpr size_t no_devices_text = 66;
inline constexpr size_t add_device_label = 67;
inline constexpr size_t remove_body = 68;
inline constexpr size_t remove_label = 69;
inline constexpr size_t quit_title = 70;
inline constexpr size_t quit_body = 71;
inline constexpr size_t quit_label = 72;
inline constexpr size_t about_title = 73;
inline constexpr size_t about_blurb = 74;
inline constexpr size_t close_label = 75;
inline constexpr size_t ok_label = 76;
inline constexpr size_t language_title = 77;
inline constexpr size_t language_current = 78;
inline constexpr size_t search_placeholder = 79;
inline constexpr size_t clear_search_label = 80;
inline constexpr size_t system_language_label = 81;
inline constexpr size_t languages_heading = 82;
inline constexpr size_t results_heading = 83;
// The German text of this entry, like that of no_match_body, tells the user that other system
// languages get English, which matches the fallback to English in catalog().
inline constexpr size_t language_footnote = 84;
inline constexpr size_t no_language_matches = 85;
// The German text spells out the number of languages, 11. It is plain text and not a placeholder,
// so adding a language means editing it by hand.
inline constexpr size_t no_match_body = 86;
inline constexpr size_t show_all_languages_label = 87;
inline constexpr size_t product_blurb = 88;
inline constexpr size_t too_long_title = 89;
inline constexpr size_t show_paths = 90;
inline constexpr size_t hide_paths = 91;
inline constexpr size_t show_paths_of = 92;
inline constexpr size_t hide_paths_of = 93;
inline constexpr size_t dismiss_label = 94;
inline constexpr size_t dismiss_for = 95;
inline constexpr size_t this_computer = 96;
inline constexpr size_t folder_refused_title = 97;
inline constexpr size_t folder_holds_app_files = 98;
inline constexpr size_t folder_not_writable = 99;
inline constexpr size_t folder_unusable = 100;
// First of the plural triples. Code that picks a form names only the `_one` entry, as
// format_relative_in does with minutes_ago_one, so the three forms must stay next to each other in
// the order one, few, other. A language without a separate few form still has to fill that place,
// because empty texts do not compile; German repeats its other form there.
inline constexpr size_t receiving_files_left_one = 101;
inline constexpr size_t receiving_files_left_few = 102;
inline constexpr size_t receiving_files_left_other = 103;
inline constexpr size_t minutes_ago_one = 104;
inline constexpr size_t minutes_ago_few = 105;
inline constexpr size_t minutes_ago_other = 106;
inline constexpr size_t hours_ago_one = 107;
inline constexpr size_t hours_ago_few = 108;
inline constexpr size_t hours_ago_other = 109;
// format_relative_in uses this triple for counts of 1 to 29 only, since 30 days and more are shown
// as a date.
inline constexpr size_t days_ago_one = 110;
inline constexpr size_t days_ago_few = 111;
inline constexpr size_t days_ago_other = 112;
inline constexpr size_t device_count_one = 113;
inline constexpr size_t device_count_few = 114;
inline constexpr size_t device_count_other = 115;
inline constexpr size_t online_count_one = 116;
inline constexpr size_t online_count_few = 117;
inline constexpr size_t online_count_other = 118;
inline constexpr size_t language_count_one = 119;
inline constexpr size_t language_count_few = 120;
inline constexpr size_t language_count_other = 121;
// The German forms take {name} besides {count}, unlike those of the other triples.
inline constexpr size_t too_long_message_one = 122;
inline constexpr size_t too_long_message_few = 123;
inline constexpr size_t too_long_message_other = 124;
inline constexpr size_t and_more_one = 125;
inline constexpr size_t and_more_few = 126;
inline constexpr size_t and_more_other = 127;
// day_month_text reaches the months by adding month - 1 to this number, so the twelve must stay
// consecutive and in calendar order: December is 128 + 12 - 1 = 139. The names of the later months
// are not needed for that.
inline constexpr size_t month_jan = 128;
inline constexpr size_t month_feb = 129;
inline constexpr size_t month_mar = 130;
inline constexpr size_t month_apr = 131;
inline constexpr size_t month_may = 132;
inline constexpr size_t month_jun = 133;
inline constexpr size_t month_jul = 134;
inline constexpr size_t month_aug = 135;
inline constexpr size_t month_sep = 136;
inline constexpr size_t month_oct = 137;
inline constexpr size_t month_nov = 138;
inline constexpr size_t month_dec = 139;
}  // namespace entry

// The catalogue of a language; a value outside the 11 languages gives English.
const Catalog& catalog(Lang lang);

// One entry of a language's catalogue; an entry number of kEntryCount or more gives the empty text.
inline std::string_view text(Lang lang, size_t number) {
  // The test is needed because operator[] on std::array does not check its index. The view points
  // into constant storage and stays valid for the whole run, so callers may keep it without
  // copying.
  return number < kEntryCount ? catalog(lang)[number] : std::string_view{};
}

}  // namespace holvane_core::i18n
