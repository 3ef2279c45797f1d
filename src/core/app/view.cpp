// The view model of the whole window, rebuilt from the core's state on every call. Every text
// comes from the catalogue of the active language; nothing is cached between calls.
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/app/app_core.hpp"
#include "core/app/display_names.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "core/i18n/languages.hpp"
#include "core/skeleton.hpp"

namespace holvane_core::app {
namespace {

namespace entry = i18n::entry;
using holvane_base::Duration;
using i18n::Lang;

constexpr std::string_view kProductName = "Holvane";
// The countdown never shows more than 59:59.
constexpr uint64_t kCountdownCapSecs = 3599;

// Whether the text holds anything but Unicode white space.
bool has_non_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = holvane_base::utf8::decode(text, pos);
    // Bytes that do not decode count as visible, so a name with malformed UTF-8 is still used.
    if (!c || !holvane_base::unicode::is_white_space(*c)) return true;
  }
  return false;
}

std::string dotted(const ports::Ipv4& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

// The network name when it shows something after trimming white space; shown as stored.
const std::string* usable_network_name(const ports::NetworkState& network) {
  // Null both for a missing name and for a blank one, so callers need a single test.
  return network.name && has_non_white_space(*network.name) ? &*network.name : nullptr;
}

// Prefers the network name, then the IPv4 address, then the "no network" text. The first string is
// the bare value, the second the full phrase around it.
NetworkChip network_chip(Lang lang, const ports::NetworkState& network) {
  if (const std::string* name = usable_network_name(network)) {
    return {*name, i18n::fill(i18n::text(lang, entry::network_wifi), {{"ssid", *name}})};
  }
  if (network.ipv4) {
    const std::string ip = dotted(*network.ipv4);
    return {ip, i18n::fill(i18n::text(lang, entry::network_local), {{"ip", ip}})};
  }
  const std::string none(i18n::text(lang, entry::no_network));
  return {none, none};
}

NoticeView notice_view(Lang lang, const FolderNotice& notice) {
  if (const auto* failed = std::get_if<FolderNotice::OpenFailed>(&notice.value)) {
    return {std::string(i18n::text(lang, entry::open_folder_failed_title)),
            i18n::fill(i18n::text(lang, entry::open_folder_failed_body), {{"name", i18n::isolated(folder_name(failed->folder))}})};
  }
  const auto& refused = std::get<FolderNotice::Refused>(notice.value);
  // The fallback body, kept for any reason byte the switch does not list.
  size_t body = entry::folder_not_writable;
  switch (refused.reason) {
    case 0:  // invalid_path
    case 1:  // not_a_folder
      body = entry::folder_unusable;
      break;
    case 2:  // inside_data_dir
    case 3:  // holds_app_files
      body = entry::folder_holds_app_files;
      break;
    default:  // not_writable, and anything newer
      break;
  }
  return {std::string(i18n::text(lang, entry::folder_refused_title)),
          i18n::fill(i18n::text(lang, body), {{"name", i18n::isolated(folder_name(refused.folder))}})};
}

// At most this many paths are listed per device; too_long_alerts counts the rest in its "more"
// text.
constexpr size_t kShownPaths = 20;
constexpr size_t kPathChars = 160;
// Head, ellipsis and tail must add up to kPathChars: 60 + 1 + 99 = 160. Change them together.
constexpr size_t kPathHead = 60;
constexpr size_t kPathTail = 99;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// One comparison covers both ends because the subtraction is unsigned: 0x1F wraps to a huge value,
// 0x7E gives 0x5E and passes, 0x7F gives 0x5F and fails.
bool is_plain(char byte) { return static_cast<unsigned char>(byte) - 0x20u < 0x5Fu; }

// The end of the run of printable ASCII (0x20 to 0x7E) that starts at `pos`, eight bytes at a time.
size_t plain_run_end(std::string_view text, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (pos + 8 <= text.size()) {
    uint64_t w;
    // memcpy allows an unaligned read, and byte order is irrelevant because the tests only ask
    // whether any of the eight bytes is flagged.
    std::memcpy(&w, text.data() + pos, 8);
    // Subtracting 0x20 sets the top bit of a byte below it (0x1F becomes 0xFF), and ~w drops bytes
    // that had that bit already. A borrow may flag a neighbour too, but only beside a byte that is
    // really too low; the byte loop below finds the exact end.
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    // Adding one lifts 0x7F to 0x80, and `| w` catches bytes from 0x80 up. A carry out of 0xFF can
    // only disturb a word that is flagged anyway.
    const uint64_t above_tilde = ((w + kOnes) | w) & kHigh;
    if ((below_space | above_tilde) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && is_plain(text[pos])) ++pos;
  return pos;
}

// Appends \u{XXXX}: the code point in uppercase hexadecimal, at least four digits.
size_t append_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[8];
  size_t n = 0;
  for (uint32_t v = static_cast<uint32_t>(c); v != 0 || n < 4; v >>= 4) digits[n++] = kHex[v & 0xF];
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
  return out.size();
}

// A too-long path as the alert lists it: every hidden character written as \u{XXXX} (at least
// four uppercase hexadecimal digits), then the result cut in the middle to 160 characters.
std::string displayable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t chars = 0;
  size_t head_end = std::string::npos;  // byte offset of character kPathHead, once reached
  size_t pos = 0;
  while (pos < path.size()) {
    // Fast path: printable ASCII is copied in one piece, and its byte count is also its character
    // count.
    const size_t plain_end = plain_run_end(path, pos);
    if (plain_end > pos) {
      out.append(path, pos, plain_end - pos);
      chars += plain_end - pos;
      pos = plain_end;
    } else {
      // Malformed input is shown as the replacement character, so the output stays valid UTF-8.
      const char32_t c = holvane_base::utf8::decode(path, pos).value_or(holvane_base::utf8::kReplacement);
      if (protocol::device::is_hidden(c)) {
        const size_t start = out.size();
        chars += append_escape(out, c) - start;
      } else {
        holvane_base::utf8::append(out, c);
        ++chars;
      }
    }
    // Escapes are ASCII, one byte per character: the head may end inside one.
    if (head_end == std::string::npos && chars >= kPathHead) {
      // Steps back one byte for each character past the 60th. With 58 characters before an
      // eight-character escape, chars is 66 and the cut falls six bytes back, inside the escape. A
      // multi-byte character adds just one to chars, so it lands on 60 with no surplus and is not
      // split.
      head_end = out.size() - (chars - kPathHead);
    }
  }
  // Past this line head_end is set, since more than 160 characters means the 60th was reached.
  if (chars <= kPathChars) return out;
  // The tail: the last kPathTail characters, found from the end.
  size_t tail_start = out.size();
  // Each round moves back to the lead byte of one character. It cannot run past the start or into
  // the head: of 161 characters the tail takes the last 99 and starts after 62, so two characters
  // give way to the ellipsis.
  for (size_t n = 0; n < kPathTail; ++n) {
    do {
      --tail_start;
    } while (is_continuation(out[tail_start]));
  }
  out.replace(head_end, tail_start - head_end, "\u2026");
  return out;
}

}  // namespace

// Falls back to the whole path when there is no file name. Path bytes need not be valid UTF-8,
// hence the lossy conversion before display.
std::string folder_name(const std::filesystem::path& folder) {
  const std::string& bytes = folder.native();
  const auto name = holvane_base::path::file_name(bytes);
  return holvane_base::utf8::from_lossy(name ? *name : std::string_view(bytes));
}

std::unordered_map<DeviceId, std::string> AppCore::display_names() const {
  return app::display_names(registry_.devices);
}

// Changes no state and reads the time from now_, so the countdown moves only when an event has
// brought a new time and the view is built again.
ViewModel AppCore::view() const {
  const Lang lang = language_;
  ViewModel v;
  v.product_name = kProductName;
  v.pairing_title = i18n::text(lang, entry::pairing_title);
  v.pairing_instruction = i18n::text(lang, entry::pairing_instruction);
  v.network = network_chip(lang, network_);

  if (token_) {
    PairingView p;
    p.qr_text = payload_for(*token_).encode();
    // A token already past its expiry yields no duration and counts as zero, which shows 0:00.
    const Duration remaining = token_->expires.duration_since(now_).value_or(Duration{});
    uint64_t secs = remaining.secs;
    // Part seconds round up, so 61.2 s left shows 1:02 and 0:00 appears only when nothing is left.
    // The cap is tested first; otherwise 3599.5 s would round to 60:00.
    if (secs >= kCountdownCapSecs) {
      secs = kCountdownCapSecs;
    } else if (remaining.nanos != 0) {
      ++secs;
    }
    p.countdown = i18n::fill(i18n::text(lang, entry::code_countdown),
                             {{"time", fmt::format("{}:{:02}", secs / 60, secs % 60)}});
    const std::string* name = usable_network_name(network_);
    p.network_hint = name ? i18n::fill(i18n::text(lang, entry::network_hint_ssid), {{"ssid", *name}})
                          : std::string(i18n::text(lang, entry::network_hint_same_wifi));
    // rotate() clears copied_at_, so the label falls back to "copy" as soon as the code changes.
    p.copy_label = i18n::text(lang, copied_at_ ? entry::code_copied_label : entry::copy_code_label);
    p.this_computer = i18n::fill(i18n::text(lang, entry::this_computer),
                                 {{"tag", skeleton::fingerprint_tag_of_len(own_fingerprint_, 4)}});
    // The remaining time in minutes, cut off at 1: it stays full until the last minute and then
    // shrinks, 30 s giving 0.5.
    const float life =
        (static_cast<float>(remaining.nanos) / 1e9f + static_cast<float>(remaining.secs)) / 60.0f;
    p.life = std::min(life, 1.0f);
    p.has_devices = !registry_.devices.empty();
    v.pairing = std::move(p);
  }

  v.devices = devices_view();
  if (notice_) v.notice = notice_view(lang, *notice_);
  v.language_name = i18n::native_name(lang);
  v.language_label = i18n::fill(i18n::text(lang, entry::language_current), {{"language", v.language_name}});

  if (pending_pair_) {
    const protocol::device::ValidPairRequest& request = pending_pair_->request;
    PairConfirmView c;
    // The name alone is passed on as received; inside sentences its isolated form is used.
    c.name = request.name;
    const std::string inserted = i18n::isolated(request.name);
    c.title = i18n::fill(i18n::text(lang, entry::pair_confirm_title), {{"name", inserted}});
    c.body = i18n::fill(i18n::text(lang, entry::pair_confirm_body),
                        {{"model", i18n::isolated(request.model)}, {"version", request.android_version}});
    // Two groups padded to three digits: 42007 splits into 42 and 7 and reads "042 007".
    c.code = fmt::format("{:03} {:03}", pending_pair_->code / 1000, pending_pair_->code % 1000);
    // Warns when another device has the same name apart from case. A known phone pairing again has
    // the same fingerprint and is left out, because place_paired will replace its entry.
    const std::string lowered = holvane_base::unicode::to_lower(request.name);
    const auto clash = std::find_if(registry_.devices.begin(), registry_.devices.end(), [&](const registry::Device& d) {
      return d.fingerprint != pending_pair_->fingerprint && holvane_base::unicode::to_lower(d.name) == lowered;
    });
    if (clash != registry_.devices.end()) {
      c.name_warning = i18n::fill(i18n::text(lang, entry::pair_name_warning), {{"name", inserted}});
    }
    v.pair_confirm = std::move(c);
  }

  if (menu_open_) {
    LanguageMenuView m;
    m.query = language_query_;
    m.system_name = i18n::native_name(system_language_);
    // Judged by the effective query, so typed text that reduces to nothing keeps the heading of
    // the full list.
    m.searching = !i18n::effective_query(language_query_).empty();
    for (i18n::LanguageMatch& match : i18n::search_languages(language_query_)) {
      // An empty chosen_language_ equals no row's language, so no row is marked while the system
      // language is followed; system_chosen covers that case.
      m.rows.push_back({std::move(match.native), std::move(match.english), chosen_language_ == match.lang, match.lang});
    }
    m.heading = i18n::text(lang, m.searching ? entry::results_heading : entry::languages_heading);
    m.count_text = i18n::plural(lang, i18n::triple(lang, entry::language_count_one), m.rows.size());
    if (m.rows.empty()) {
      m.no_match = i18n::fill(i18n::text(lang, entry::no_language_matches),
                              {{"query", i18n::trimmed_query(language_query_)}});
    }
    m.system_chosen = !chosen_language_;
    v.menu = std::move(m);
  }

  v.screen = show_devices_ ? Screen::Devices : Screen::Pairing;
  v.quit_open = quit_confirm_open_;
  return v;
}

// Alerts follow the registry's device order, and the paths are filled in only for expanded ones.
std::vector<TooLongAlert> AppCore::too_long_alerts() const {
  std::vector<TooLongAlert> alerts;
  // Skips building the display names when there is nothing to report.
  if (too_long_.empty()) return alerts;
  const Lang lang = language_;
  const auto names = display_names();
  for (const registry::Device& d : registry_.devices) {
    const auto rows = too_long_.find(d.id);
    if (rows == too_long_.end()) continue;
    const std::string name = i18n::isolated(name_in(names, d));
    TooLongAlert a;
    a.id = d.id.str();
    a.expanded = too_long_expanded_.contains(d.id);
    a.body = i18n::fill(i18n::plural(lang, i18n::triple(lang, entry::too_long_message_one), rows->second.count),
                        {{"name", name}});
    if (a.expanded) {
      const size_t shown = std::min(kShownPaths, rows->second.paths.size());
      for (size_t i = 0; i < shown; ++i) a.paths.push_back(displayable_path(rows->second.paths[i]));
      // The count covers stored rows, not just the loaded paths: with a count of 137 and 50 paths
      // loaded, 20 are shown and the text speaks of 117 more. The test also keeps the unsigned
      // subtraction from wrapping.
      if (rows->second.count > shown) {
        a.more = i18n::plural(lang, i18n::triple(lang, entry::and_more_one), rows->second.count - shown);
      }
    }
    a.toggle_text = i18n::text(lang, a.expanded ? entry::hide_paths : entry::show_paths);
    // The labels carry the device name, which the short toggle text lacks, so that several alerts
    // can be told apart.
    a.toggle_label = i18n::fill(i18n::text(lang, a.expanded ? entry::hide_paths_of : entry::show_paths_of), {{"name", name}});
    a.dismiss_label = i18n::fill(i18n::text(lang, entry::dismiss_for), {{"name", name}});
    alerts.push_back(std::move(a));
  }
  return alerts;
}

}  // namespace holvane_core::app
