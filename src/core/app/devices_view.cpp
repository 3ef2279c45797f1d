// The devices screen's part of the view model: the cards, the header's summary, the remove
// confirmation and the low-disk and archive banners. Rebuilt on every call.
#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "core/app/app_core.hpp"
#include "core/app/compare.hpp"
#include "core/app/display_names.hpp"
#include "core/dates.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "core/sizes.hpp"

namespace holvane_core::app {
namespace {

namespace entry = i18n::entry;
using holvane_base::Duration;
using i18n::Lang;

constexpr std::string_view kSummarySeparator = " \u00B7 ";
// A device that made a request this recently counts as connected.
constexpr Duration kConnectedFor = Duration::from_secs(45);

// Splits thousandths into whole percent and one decimal: 996 gives 99.6%, and 5 gives 0.5%.
std::string percent_text(uint16_t per_mille) {
  std::string out = std::to_string(per_mille / 10);
  out += '.';
  out += static_cast<char>('0' + per_mille % 10);
  out += '%';
  return out;
}

// Fullness in thousandths: 1000 only when nothing is free, so a nearly full disk shows 99.9.
uint16_t per_mille_of(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  if (used == total) return 1000;
  // Adding half the total rounds to the nearest: 1 of 3 gives 1001 / 3, which is 333. The 128-bit
  // product keeps used * 1000 from overflowing on sizes above about 18 petabytes.
  const unsigned __int128 rounded = (static_cast<unsigned __int128>(used) * 1000 + total / 2) / total;
  // 9999 of 10000 rounds to 1000 and is held at 999.
  return static_cast<uint16_t>(std::min<unsigned __int128>(rounded, 999));
}

}  // namespace

std::string AppCore::display_name(const registry::Device& device) const {
  return app::display_name(registry_.devices, device);
}

DevicesView AppCore::devices_view() const {
  const Lang lang = language_;
  // Worked out once for all cards, because each name depends on the whole registry.
  const auto names = display_names();
  const dates::LocalDate today = dates::local_date(now_.secs, utc_offset_minutes_);

  DevicesView v;
  size_t online = 0;
  v.cards.reserve(registry_.devices.size());
  for (const registry::Device& d : registry_.devices) {
    const std::string_view name = name_in(names, d);
    DeviceCard card;
    card.id = d.id.str();
    card.name = name;

    // Both dates use the current offset, so "today" means the local calendar day, not the last 24
    // hours.
    const dates::LocalDate paired = dates::local_date(d.paired_at.secs, utc_offset_minutes_);
    const std::string when =
        paired == today ? std::string(i18n::text(lang, entry::today)) : dates::day_month_text(lang, paired, today.year);
    card.detail = i18n::fill(i18n::text(lang, entry::device_subtitle), {{"version", d.android_version}, {"when", when}});

    // The order of the checks sets the precedence: an expired device shows as expired even while
    // paused, and a paused one shows the full disk even with a session open.
    if (expired_.contains(d.id)) {
      card.state = DeviceState::Expired;
      card.status = i18n::text(lang, entry::status_expired);
    } else if (paused_.contains(d.id)) {
      card.state = DeviceState::Paused;
      card.status = i18n::text(lang, entry::status_paused_disk_full);
    } else if (const auto session = sessions_.find(d.id); session != sessions_.end()) {
      card.state = DeviceState::Receiving;
      card.status =
          i18n::plural(lang, i18n::triple(lang, entry::receiving_files_left_one), session->second.files_left);
    } else {
      // Connected takes both a stored last_seen and an entry in seen_, so a recent time alone is
      // not enough. Exactly 45 seconds ago still counts, and so does a last_seen ahead of now_,
      // where duration_since gives no value.
      const bool recent = d.last_seen && seen_.contains(d.id) && [&] {
        const auto since = now_.duration_since(*d.last_seen);
        return !since || *since <= kConnectedFor;
      }();
      card.state = recent ? DeviceState::Connected : DeviceState::Offline;
      if (recent) {
        card.status = i18n::text(lang, entry::status_connected);
      } else if (!d.last_seen) {
        card.status = i18n::text(lang, entry::status_offline);
      } else {
        const std::string seen = dates::format_relative_in(lang, d.last_seen->secs, now_.secs, utc_offset_minutes_);
        card.status = i18n::fill(i18n::text(lang, entry::status_offline_seen), {{"when", seen}});
      }
    }
    // Receiving and paused devices count as online too, so the summary can exceed the number of
    // cards that read connected.
    if (card.state != DeviceState::Offline && card.state != DeviceState::Expired) ++online;

    const std::string inserted = i18n::isolated(name);
    card.remove_label = i18n::fill(i18n::text(lang, entry::remove_named), {{"name", inserted}});
    card.folder = folder_view(d);
    card.choose_label = i18n::fill(i18n::text(lang, entry::choose_folder_for), {{"name", inserted}});
    card.kind = d.kind;
    v.cards.push_back(std::move(card));
  }

  if (!v.cards.empty()) {
    v.summary = i18n::plural(lang, i18n::triple(lang, entry::device_count_one), v.cards.size());
    v.summary += kSummarySeparator;
    v.summary += i18n::plural(lang, i18n::triple(lang, entry::online_count_one), online);
  }
  if (removing_) {
    if (const registry::Device* d = device(*removing_)) {
      v.confirm = ConfirmView{d->id.str(),
                              i18n::fill(i18n::text(lang, entry::remove_confirm_title), {{"name", i18n::isolated(display_name(*d))}})};
    }
  }
  v.disk = disk_alert();
  v.archive_alert = archive_alert();
  v.too_long = too_long_alerts();
  return v;
}

std::optional<FolderView> AppCore::folder_view(const registry::Device& device) const {
  if (!device.folder) return std::nullopt;
  const Lang lang = language_;
  FolderView f;
  f.name = folder_name(*device.folder);
  f.path = holvane_base::utf8::from_lossy(device.folder->native());
  // Unavailable wins over a known size, and a known size wins over the unreadable mark; measuring
  // is what remains when nothing is known yet.
  if (unavailable_folders_.contains(device.id)) {
    f.size = i18n::text(lang, entry::not_available);
    f.available = false;
  } else if (device.folder_size) {
    f.size = sizes::format_size(*device.folder_size);
  } else if (unreadable_folders_.contains(device.id)) {
    f.size = i18n::text(lang, entry::size_unknown);
  } else {
    f.size = i18n::text(lang, entry::measuring);
  }
  const std::string inserted = i18n::isolated(f.name);
  f.label = i18n::fill(i18n::text(lang, entry::folder_named), {{"name", inserted}});
  f.description = f.path;
  f.description += kSummarySeparator;
  f.description += f.size;
  if (can_open_folders_) f.open_label = i18n::fill(i18n::text(lang, entry::open_folder_named), {{"name", inserted}});
  return f;
}

// Builds a single banner for all paused devices: the body names every one, while the figures come
// from the one with the least free space.
std::optional<DiskAlert> AppCore::disk_alert() const {
  if (paused_.empty()) return std::nullopt;
  std::vector<const registry::Device*> candidates;
  const Pause* chosen = nullptr;
  // Walking the registry rather than paused_ puts the names in registry order and passes over
  // paused ids that have no device.
  for (const registry::Device& d : registry_.devices) {
    const auto pause = paused_.find(d.id);
    if (pause == paused_.end()) continue;
    candidates.push_back(&d);
    if (chosen == nullptr || pause->second.free < chosen->free) chosen = &pause->second;
  }
  if (chosen == nullptr) return std::nullopt;

  const Lang lang = language_;
  // A reported free space above the total is cut to it, as the unsigned used would otherwise wrap
  // to a huge number: 120 free of 100 gives 0 used.
  const uint64_t free = std::min(chosen->free, chosen->total);
  const uint64_t total = chosen->total;
  const uint64_t used = total - free;
  const auto names = display_names();
  std::vector<std::string> shown;
  shown.reserve(candidates.size());
  for (const registry::Device* d : candidates) shown.push_back(i18n::isolated(name_in(names, *d)));

  DiskAlert a;
  a.per_mille = per_mille_of(used, total);
  const std::string free_text = sizes::format_size_short(free);
  a.body = i18n::fill(i18n::text(lang, entry::disk_full_body), {{"free", free_text}, {"names", i18n::join_names(lang, shown)}});
  a.used = i18n::fill(i18n::text(lang, entry::disk_used), {{"size", sizes::format_size_short(used)}});
  a.free_of_total = i18n::fill(i18n::text(lang, entry::disk_free_of_total),
                               {{"free", free_text}, {"total", sizes::format_size_short(total)}});
  a.percent = i18n::fill(i18n::text(lang, entry::disk_percent_full), {{"percent", percent_text(a.per_mille)}});
  return a;
}

// The caller must take before ahead of changing paused_, as disk_probed does. The alert is made of
// formatted texts and thousandths, so a change in free space that alters none of them causes no
// render.
std::vector<Effect> AppCore::render_if_alert_changed(const std::optional<DiskAlert>& before) const {
  if (disk_alert() == before) return {};
  return {render()};
}

// Names come in registry order, and a folder shared by two devices lists both. A folder that no
// device uses adds nothing, so the result can be empty though folders is not.
std::vector<std::string> AppCore::folder_alert(std::span<const std::filesystem::path> folders) const {
  std::vector<std::string> listed;
  if (folders.empty()) return listed;
  std::unordered_map<DeviceId, std::string> names;
  for (const registry::Device& d : registry_.devices) {
    if (!d.folder) continue;
    const bool listed_folder = std::any_of(folders.begin(), folders.end(),
                                           [&](const std::filesystem::path& f) { return same_folder(f, *d.folder); });
    if (!listed_folder) continue;
    // Built on the first match only; that device has an entry, so the map is not empty afterwards
    // and is not built again.
    if (names.empty()) names = display_names();
    listed.push_back(i18n::isolated(name_in(names, d)));
  }
  return listed;
}

// A failure recorded for a folder that no device uses any longer shows no banner. archive_finished
// compares two results of this call to decide whether to render.
std::optional<std::string> AppCore::archive_alert() const {
  const std::vector<std::string> names = folder_alert(archive_failures_);
  if (names.empty()) return std::nullopt;
  return i18n::fill(i18n::text(language_, entry::archive_failed_body), {{"names", i18n::join_names(language_, names)}});
}

}  // namespace holvane_core::app
