// Archive scheduling: which download folders are due, their jobs, and the runs' outcomes.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/arith.hpp"
#include "base/utf8.hpp"
#include "core/app/app_core.hpp"
#include "core/app/compare.hpp"
#include "core/dates.hpp"
#include "core/paths.hpp"

namespace holvane_core::app {
namespace {

using archive::ArchiveMode;
using archive::ArchivePeriod;
using holvane_base::Duration;
using holvane_base::floor_div;

constexpr size_t kMonthLabelChars = 7;
// The device part of an archive's file name is cut to this many bytes.
constexpr size_t kDevicePartBytes = 200;

bool has_folder(std::span<const std::filesystem::path> folders, const std::filesystem::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return same_folder(f, folder); });
}

// The length alone tells the two label forms apart: 2025-01 has 7 characters, 2025-01-31T14:05 has
// 16.
bool is_month(const ArchivePeriod& label) { return label.label().size() == kMonthLabelChars; }

std::optional<ArchivePeriod> month_label(int64_t year, int month) {
  // Outside 0 to 9999 the year would not print as four digits, 10000 giving 10000-01, and is_month
  // and period_code rely on the fixed width.
  if (year < 0 || year > 9999) return std::nullopt;
  return ArchivePeriod::parse(fmt::format("{:04}-{:02}", year, month));
}

// The first device's name made safe for a file name: mapped, a leading "." guarded, cut to
// 200 bytes on a character boundary (and mapped again), "Phone" when nothing is left.
std::string device_part(std::string_view name) {
  std::string part = paths::map_component(name);
  if (part.starts_with('.')) part.insert(part.begin(), '_');
  if (part.size() > kDevicePartBytes) {
    size_t cut = kDevicePartBytes;
    while (!holvane_base::utf8::is_boundary(part, cut)) --cut;
    part = paths::map_component(std::string_view(part).substr(0, cut));
  }
  if (part.empty()) part = "Phone";
  return part;
}

// Month first: 2025-01 gives 012025, 2025-01-31T14:05 gives 012025-1405.
std::string period_code(const ArchivePeriod& label) {
  const std::string_view text = label.label();
  std::string code;
  // Fixed offsets into the label: year at 0, month at 5, hour at 11, minute at 14; the last two
  // exist only in the longer form.
  code.append(text.substr(5, 2)).append(text.substr(0, 4));
  if (!is_month(label)) code.append("-").append(text.substr(11, 2)).append(text.substr(14, 2));
  return code;
}

}  // namespace

std::optional<ArchivePeriods> AppCore::archive_periods() const {
  if (archive_mode_ == ArchiveMode::Off) return std::nullopt;
  const int64_t local = holvane_base::saturating_add(now_.secs, int64_t{utc_offset_minutes_} * 60);
  std::optional<ArchivePeriod> current;
  std::optional<ArchivePeriod> previous;
  if (archive_mode_ == ArchiveMode::Months) {
    const dates::LocalDate date = dates::date_from_days(floor_div(local, 86'400));
    current = month_label(date.year, date.month);
    // January steps back to December of the year before: 2025-01 is preceded by 2024-12.
    previous = date.month == 1 ? month_label(date.year - 1, 12) : month_label(date.year, date.month - 1);
  } else {
    // A slot lasts 300 seconds: local second 1000 lies in slot 3, which starts at 900, and slot 2
    // precedes it. Floor division puts second -1 in slot -1, not 0.
    const int64_t slot = floor_div(local, 300);
    current = archive::slot_label(slot);
    previous = archive::slot_label(slot - 1);
  }
  if (!current || !previous) return std::nullopt;
  return ArchivePeriods{std::move(*current), std::move(*previous)};
}

// Due at once until a first check is recorded, then after an hour for months and a minute
// otherwise. archive_check records the time only when it could work out the periods.
bool AppCore::archive_check_is_due(TimePoint now) const {
  if (archive_mode_ == ArchiveMode::Off) return false;
  if (!last_archive_check_) return true;
  const Duration interval = Duration::from_secs(archive_mode_ == ArchiveMode::Months ? 3600 : 60);
  return spaced(*last_archive_check_, now, interval);
}

// Repairs the labels, collects the distinct folders, then builds at most one job for each due
// folder. The flag says that labels in registry_ changed, which is not saved here. Returned jobs
// already count as running in archiving_ until archive_finished releases them.
std::pair<bool, std::vector<archive::ArchiveJob>> AppCore::archive_check() {
  const auto periods = archive_periods();
  if (!periods) return {false, {}};
  last_archive_check_ = now_;

  // A label that is missing, of the other mode's form, or ahead of the current period (the
  // clock went back) becomes the previous period: a folder is first archived once the period in
  // which the core first saw it has ended.
  const bool months = archive_mode_ == ArchiveMode::Months;
  bool changed = false;
  for (registry::Device& d : registry_.devices) {
    if (!d.folder) continue;
    const auto& label = d.archived_through;
    // With 2025-03 as the current month, a new device gets 2025-02 and is not due until April,
    // when the previous month has become 2025-03.
    if (!label || is_month(*label) != months || *label > periods->current) {
      d.archived_through = periods->previous;
      changed = true;
    }
  }

  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> archives_folders;
  for (const registry::Device& d : registry_.devices) {
    if (!d.folder || has_folder(folders, *d.folder)) continue;
    folders.push_back(*d.folder);
    if (auto archives = archive::archives_folder(*d.folder)) archives_folders.push_back(std::move(*archives));
  }

  std::vector<archive::ArchiveJob> jobs;
  for (const std::filesystem::path& folder : folders) {
    // A folder with a run under way is left out; its label stays behind, so it is due again if
    // that run fails.
    if (std::any_of(archiving_.begin(), archiving_.end(), [&](const auto& run) { return same_folder(run.first, folder); })) {
      continue;
    }
    std::vector<const registry::Device*> users;
    for (const registry::Device& d : registry_.devices) {
      if (d.folder && same_folder(*d.folder, folder)) users.push_back(&d);
    }
    const bool due = std::any_of(users.begin(), users.end(), [&](const registry::Device* d) {
      // One user lagging behind is enough. With 2025-02 as the previous month, a label of 2024-11
      // is due and 2025-02 is not; the months missed in between give one job, not three.
      return d->archived_through && *d->archived_through < periods->previous;
    });
    if (!due) continue;
    auto archives = archive::archives_folder(folder);
    if (!archives) continue;
    if (std::all_of(users.begin(), users.end(),
                    [&](const registry::Device* d) { return unavailable_folders_.contains(d->id); })) {
      continue;
    }

    archive::ArchiveJob job;
    job.folder = folder;
    job.archives = std::move(*archives);
    // users is never empty here, since each folder came from a device. The first in registry order
    // names the file, as in Tab-022025.zip for 2025-02.
    job.file_name = device_part(users.front()->name) + "-" + period_code(periods->previous) + ".zip";
    for (const registry::Device* d : users) {
      job.device_ids.push_back(d->id);
      job.fingerprints.push_back(d->fingerprint);
    }
    for (const std::filesystem::path& other : folders) {
      if (&other != &folder) job.other_folders.push_back(other);
    }
    job.archives_folders = archives_folders;
    job.utc_offset_minutes = utc_offset_minutes_;
    jobs.push_back(std::move(job));
  }

  for (archive::ArchiveJob& job : jobs) {
    job.serial = take_serial();
    // The period is kept with the run, so archive_finished records the one this job covers even if
    // the clock has since entered a new one.
    archiving_.emplace_back(job.folder, ArchiveRun{job.serial, periods->previous});
  }
  return {changed, std::move(jobs)};
}

std::vector<Effect> AppCore::archive_finished(const std::filesystem::path& folder, uint64_t serial,
                                              const archive::ArchiveOutcome& outcome) {
  if (!started()) return {};
  const auto run = std::find_if(archiving_.begin(), archiving_.end(), [&](const auto& entry) {
    return same_folder(entry.first, folder) && entry.second.serial == serial;
  });
  // A result whose folder and serial match no run, such as one reported twice, is dropped without
  // touching any state.
  if (run == archiving_.end()) return {};
  // Taken out before the erase, which invalidates run.
  const ArchivePeriod label = std::move(run->second.period);
  archiving_.erase(run);

  // Must be read before archive_failures_ changes, as render_if_banner_changed compares against
  // it.
  const std::optional<std::string> banner_before = archive_alert();
  std::vector<DeviceId> users;
  for (const registry::Device& d : registry_.devices) {
    if (d.folder && same_folder(*d.folder, folder)) users.push_back(d.id);
  }
  const auto remeasure_users = [&](std::vector<Effect>& list) {
    for (const DeviceId& id : users) {
      for (Effect& fx : remeasure_folder(id)) list.push_back(std::move(fx));
    }
  };
  const auto render_if_banner_changed = [&](std::vector<Effect>& list) {
    if (archive_alert() != banner_before) list.push_back(render());
  };

  std::vector<Effect> list;
  if (const auto* failed = std::get_if<archive::ArchiveOutcome::Failed>(&outcome.value)) {
    if (failed->reason == 2 || failed->reason == 3) {
      // The download folder itself is the problem: its new measurement decides what is shown.
      remeasure_users(list);
    } else {
      // The recorded period stays, so the next due check builds the job again.
      if (!users.empty() && !has_folder(archive_failures_, folder)) archive_failures_.push_back(folder);
      render_if_banner_changed(list);
    }
    return list;
  }
  if (users.empty()) return {};

  uint64_t removed = 0;
  if (const auto* archived = std::get_if<archive::ArchiveOutcome::Archived>(&outcome.value)) {
    // Only whether the result is zero matters, and the bitwise or is zero exactly when both counts
    // are.
    removed = archived->files | archived->cleared;
  } else {
    removed = std::get<archive::ArchiveOutcome::NothingToArchive>(outcome.value).cleared;
  }
  // Also reached when there was nothing to archive, so an empty period is not tried again. It
  // precedes save_devices, whose effect carries a snapshot of the registry.
  mark_archived(registry_.devices, users, label);
  std::erase_if(archive_failures_, [&](const auto& f) { return same_folder(f, folder); });
  list.push_back(save_devices());
  if (removed != 0) {
    remeasure_users(list);
    list.push_back(render());
  } else {
    render_if_banner_changed(list);
  }
  return list;
}

void AppCore::mark_archived(std::vector<registry::Device>& devices, std::span<const DeviceId> ids,
                            const ArchivePeriod& label) {
  for (const DeviceId& id : ids) {
    for (registry::Device& d : devices) {
      if (d.id != id) continue;
      const auto& current = d.archived_through;
      // Within one form a label only moves forward: 2025-03 stays when a run for 2025-02 ends
      // late. A missing label or one of the other form is replaced.
      if (!(current && is_month(*current) == is_month(label) && *current > label)) d.archived_through = label;
    }
  }
}

void AppCore::forget_unused_archive_folders() {
  std::vector<std::filesystem::path> used;
  for (const registry::Device& d : registry_.devices) {
    // Unavailable folders do not count as used, so a failure is forgotten once no device has that
    // folder available.
    if (d.folder && !unavailable_folders_.contains(d.id)) used.push_back(*d.folder);
  }
  std::erase_if(archive_failures_, [&](const std::filesystem::path& f) { return !has_folder(used, f); });
}

}  // namespace holvane_core::app
