// Archive scheduling through AppCore::handle: periods under UTC offsets, the checks at start-up
// and every hour, the jobs and their file names, the outcomes, the failure banner and the retry.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace app_test {
namespace {

using archive::ArchiveOutcome;
using archive::ArchivePeriod;

constexpr int64_t kMarch = 1'742'040'000;  // 2025-03-15T12:00:00Z
// In minutes, so kMarch reads 13:00 local time.
constexpr int32_t kOffset = 60;

event::Started started_at(int64_t secs, int32_t offset) {
  return event::Started{.network = kHome, .now = at(secs), .own_fingerprint = kOwn, .utc_offset_minutes = offset,
                        .port = kPort, .token = tok(1)};
}

// Gives a device a folder and the label of the last period archived for it. The label may name a
// month ("2025-01") or a slot ("2025-01-31T13:00"), and nullopt stands for a device that has no
// period yet.
registry::Device archived(registry::Device d, std::string folder, std::optional<std::string> through) {
  d.folder = std::move(folder);
  d.archived_through = through ? ArchivePeriod::parse(*through) : std::nullopt;
  return d;
}

// Reads the label back from the registry, so a test sees the stored state and not just the
// effects. An index past the last device throws.
std::optional<std::string> label_of(const AppCore& core, size_t index) {
  const auto& through = core.registry().devices.at(index).archived_through;
  return through ? std::optional(through->label()) : std::nullopt;
}

// The alternative index of effect type T.
template <typename T, size_t I = 0>
constexpr size_t kind() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Effect>, T>) {
    return I;
  } else {
    return kind<T, I + 1>();
  }
}

// Reduces a list to its effect types, for tests that check the order of the work and look at the
// contents separately.
std::vector<size_t> kinds(const Effects& list) {
  std::vector<size_t> out;
  for (const Effect& fx : list) out.push_back(fx.index());
  return out;
}

TEST(AppArchive, MonthsFollowTheLocalCalendarUnderAnyUtcOffset) {
  struct Case {
    int64_t utc;
    int32_t offset;
    const char* current;
    const char* previous;
    const char* next;
  };
  // In the last two rows 86'340 s is 1439 minutes, so the UTC time is 00:01 on 28 February. An
  // offset of +1439 lands exactly on midnight of 1 March, and -1439 goes back to 00:02 on 27
  // February.
  const Case cases[] = {
      {1'740'785'400, 60, "2025-03", "2025-02", "2025-04"},      // 2025-02-28T23:30Z is 00:30 on 1 March
      {1'740'789'000, -60, "2025-02", "2025-01", "2025-03"},     // 2025-03-01T00:30Z is 23:30 on 28 February
      {1'735'691'400, -60, "2024-12", "2024-11", "2025-01"},     // 2025-01-01T00:30Z is still in 2024
      {1'735'687'800, 60, "2025-01", "2024-12", "2025-02"},      // 2024-12-31T23:30Z is already 2025
      {1'740'787'200, 0, "2025-03", "2025-02", "2025-04"},       // the first second of March
      {1'740'787'199, 0, "2025-02", "2025-01", "2025-03"},       // the last second of February
      {1'740'787'200 - 86'340, -1439, "2025-02", "2025-01", "2025-03"},
      {1'740'787'200 - 86'340, 1439, "2025-03", "2025-02", "2025-04"},
  };
  for (const Case& c : cases) {
    // A missing label and one ahead of the current month become the previous month; the
    // current month itself stays. No job: nothing lies before the previous month.
    AppCore core = configured({.devices = {archived(device('1', "A", 1), "/a", std::nullopt),
                                           archived(device('2', "B", 2), "/b", c.current),
                                           archived(device('3', "C", 3), "/c", c.next)}});
    const Effects list = core.handle(started_at(c.utc, c.offset));
    // Three measurements and one save, though two labels changed: the save covers the whole
    // start-up and comes after the measurements.
    EXPECT_EQ(kinds(list), (std::vector<size_t>{kind<effect::MeasureFolder>(), kind<effect::MeasureFolder>(),
                                                kind<effect::MeasureFolder>(), kind<effect::SaveDevices>(),
                                                kind<effect::Render>()}))
        << c.utc << " " << c.offset;
    EXPECT_EQ(list[3], save_of(core));
    EXPECT_EQ(label_of(core, 0), c.previous) << c.utc << " " << c.offset;
    EXPECT_EQ(label_of(core, 1), c.current) << c.utc << " " << c.offset;
    EXPECT_EQ(label_of(core, 2), c.previous) << c.utc << " " << c.offset;
  }
}

TEST(AppArchive, ArchivingOffOrADeviceWithoutAFolderChangesNothing) {
  AppCore off = configured({.devices = {archived(device('1', "A", 1), "/a", std::nullopt)}});
  off.set_archive_mode(archive::ArchiveMode::Off);
  const Effects list = off.handle(started_at(kMarch, kOffset));
  // The folder is still measured, but the missing label is not filled in, so there is nothing to
  // save.
  EXPECT_EQ(list, (Effects{effect::MeasureFolder{id_of('1'), "/a", 1}, render_of(off)}));
  // Forty days on, the month has changed and there is still no job while the mode is off.
  EXPECT_EQ(effects_of<effect::ArchiveFolder>(off.handle(event::Tick{at(kMarch + 86'400 * 40), 60, tok(2)})).size(), 0u);
  // A folder picked while archiving is off has no period yet.
  off.handle(event::ChooseFolder{id_of('1')});
  off.handle(event::FolderPicked{id_of('1'), "/b"});
  EXPECT_EQ(label_of(off, 0), std::nullopt);

  AppCore no_folder = configured({.devices = {device('1', "A", 1)}});
  const Effects bare = no_folder.handle(started_at(kMarch, kOffset));
  // Without a folder there is nothing to measure or archive, so rendering is the whole answer.
  EXPECT_EQ(bare, Effects{render_of(no_folder)});
  EXPECT_EQ(label_of(no_folder, 0), std::nullopt);
}

TEST(AppArchive, FiveMinuteSlots) {
  // 14:02 local on 31 January 2025 at UTC+1: the previous slot is 13:55.
  AppCore core = configured({.devices = {archived(device('1', "Pixel", 1), "/a", "2025-01"),
                                         archived(device('2', "Tab", 2), "/b", "2025-01-31T13:00")}});
  core.set_archive_mode(archive::ArchiveMode::FiveMinuteSlots);
  // The literal is 14:02 UTC. Taking off 3'600 s gives 13:02 UTC, which reads 14:02 at an offset
  // of 60 minutes.
  const Effects list = core.handle(started_at(1'738'332'120 - 3'600, 60));
  // A month label does not fit the slot mode and is replaced by the previous slot. That makes the
  // device up to date, so it gets no job.
  EXPECT_EQ(label_of(core, 0), "2025-01-31T13:55");
  EXPECT_EQ(label_of(core, 1), "2025-01-31T13:00");
  const auto jobs = effects_of<effect::ArchiveFolder>(list);
  // Tab is eleven slots behind (13:00 to 13:55) and still gets a single job, named after the
  // latest finished slot.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job.file_name, "Tab-012025-1355.zip");

  // At 00:01 on 1 January the previous slot lies in the year before.
  AppCore new_year = configured({.devices = {archived(device('1', "Pixel", 1), "/a", std::nullopt)}});
  new_year.set_archive_mode(archive::ArchiveMode::FiveMinuteSlots);
  new_year.handle(started_at(1'735'689'660, 0));
  EXPECT_EQ(label_of(new_year, 0), "2024-12-31T23:55");
}

TEST(AppArchive, OneJobPerDueFolderNamedAfterItsFirstDevice) {
  // Pixel and Tab spell one folder in two ways and must end up in one job. Fold already has
  // February, the month before kMarch, and Bare has no folder. Root is far behind, yet no job is
  // expected for "/".
  AppCore core = configured({.devices = {
                                 archived(device('1', "Pixel", 1), "/home/u/Phones", "2025-01"),
                                 archived(device('2', "Tab", 2), "/home/u/Phones/", "2024-12"),
                                 archived(device('3', "Fold", 3), "/home/u/Fold", "2025-02"),
                                 device('4', "Bare", 4),
                                 archived(device('5', "Root", 5), "/", "2024-01"),
                             }});
  const Effects list = core.handle(started_at(kMarch, kOffset));
  // The four measurements took serials 1 to 4, so the job gets 5. Folders of devices outside the
  // job are listed in other_folders, and "/" appears there but has no entry in archives_folders.
  // The file name carries the archived month, February, not the current one.
  archive::ArchiveJob job{
      .folder = "/home/u/Phones",
      .archives = "/home/u/Phones archives",
      .file_name = "Pixel-022025.zip",
      .device_ids = {id_of('1'), id_of('2')},
      .fingerprints = {fp(1), fp(2)},
      .other_folders = {"/home/u/Fold", "/"},
      .archives_folders = {"/home/u/Phones archives", "/home/u/Fold archives"},
      .serial = 5,
      .utc_offset_minutes = kOffset,
  };
  EXPECT_EQ(list, (Effects{effect::MeasureFolder{id_of('1'), "/home/u/Phones", 1},
                           effect::MeasureFolder{id_of('2'), "/home/u/Phones/", 2},
                           effect::MeasureFolder{id_of('3'), "/home/u/Fold", 3},
                           effect::MeasureFolder{id_of('5'), "/", 4}, effect::ArchiveFolder{job}, render_of(core)}));

  // An hour later the run is still in flight: no second job for the folder.
  EXPECT_TRUE(effects_of<effect::ArchiveFolder>(core.handle(event::Tick{at(kMarch + 3'600), 60, tok(2)})).empty());

  // Both devices of the folder move to the run's period; their folder is measured again.
  const Effects done = core.handle(event::ArchiveFinished{"/home/u/Phones/", 5, {ArchiveOutcome::Archived{3, 300, 0, 0, 0}}});
  // The result names the folder with a trailing slash and still matches the run. The measurements
  // continue at 6 and 7, so the tick in between used up no serial.
  EXPECT_EQ(done, (Effects{save_of(core), effect::MeasureFolder{id_of('1'), "/home/u/Phones", 6},
                           effect::MeasureFolder{id_of('2'), "/home/u/Phones/", 7}, render_of(core)}));
  EXPECT_EQ(label_of(core, 0), "2025-02");
  EXPECT_EQ(label_of(core, 1), "2025-02");
  // The run is no longer in flight, so a repeated result is dropped without effects.
  EXPECT_EQ(core.handle(event::ArchiveFinished{"/home/u/Phones", 5, {ArchiveOutcome::Archived{3, 300, 0, 0, 0}}}),
            Effects{});
  // Both labels have reached February, so the next hourly check finds nothing due.
  EXPECT_TRUE(effects_of<effect::ArchiveFolder>(core.handle(event::Tick{at(kMarch + 7'200), 60, tok(2)})).empty());
}

TEST(AppArchive, TheFileNameTakesASafeFormOfTheDeviceName) {
  // At 256 bytes this name is longer than the 255 that common Linux file systems allow for one
  // component. The expected form keeps 50 whole characters, 200 bytes, which leaves room for the
  // suffix.
  std::string wide;  // 64 characters of 4 bytes each
  for (int i = 0; i < 64; ++i) wide += "\U0001D400";
  std::string cut;
  for (int i = 0; i < 50; ++i) cut += "\U0001D400";
  struct Case {
    std::string name;
    std::string file_name;
  };
  // Characters that do not suit a file name become "_", a leading dot gets "_" put before it, and
  // an empty name falls back to "Phone".
  const Case cases[] = {
      {"Pixel 8", "Pixel 8-022025.zip"},
      {".hidden", "_.hidden-022025.zip"},
      {"a:b", "a_b-022025.zip"},
      {"name.", "name_-022025.zip"},
      {"", "Phone-022025.zip"},
      {wide, cut + "-022025.zip"},
  };
  for (const Case& c : cases) {
    AppCore core = configured({.devices = {archived(device('1', c.name, 1), "/a", "2024-12")}});
    const auto jobs = effects_of<effect::ArchiveFolder>(core.handle(started_at(kMarch, kOffset)));
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    EXPECT_EQ(jobs[0].job.file_name, c.file_name) << c.name;
  }
}

TEST(AppArchive, EachOutcomeKind) {
  // Bit flags, so that one number in a row can name several expected effects.
  enum Expect { kSave = 1, kMeasure = 2, kRender = 4 };
  struct Case {
    const char* what;
    ArchiveOutcome outcome;
    int expect;
    const char* label_after;
    bool banner;
  };
  // Archived and NothingToArchive both move the label on, and Failed leaves it so that the period
  // stays due. Archived files or cleared folders change what is on disk, so the folder is measured
  // again. Failures 2 and 3 lead to a new measurement in place of the banner, which the other
  // reasons raise.
  const Case cases[] = {
      {"archived files", {ArchiveOutcome::Archived{3, 300, 0, 0, 0}}, kSave | kMeasure | kRender, "2025-02", false},
      {"archived nothing", {ArchiveOutcome::Archived{0, 0, 5, 2, 0}}, kSave, "2025-02", false},
      {"archived, folders cleared", {ArchiveOutcome::Archived{0, 0, 0, 0, 1}}, kSave | kMeasure | kRender, "2025-02", false},
      {"nothing to archive", {ArchiveOutcome::NothingToArchive{4, 1, 0}}, kSave, "2025-02", false},
      {"nothing to archive, folders cleared", {ArchiveOutcome::NothingToArchive{0, 0, 2}}, kSave | kMeasure | kRender,
       "2025-02", false},
      {"folder missing", {ArchiveOutcome::Failed{2}}, kMeasure, "2024-12", false},
      {"folder holds the program", {ArchiveOutcome::Failed{3}}, kMeasure, "2024-12", false},
      {"archives folder unusable", {ArchiveOutcome::Failed{0}}, kRender, "2024-12", true},
      {"no space", {ArchiveOutcome::Failed{4}}, kRender, "2024-12", true},
      {"crashed", {ArchiveOutcome::Failed{5}}, kRender, "2024-12", true},
      {"shutting down", {ArchiveOutcome::Failed{7}}, kRender, "2024-12", true},
      {"another reason", {ArchiveOutcome::Failed{9}}, kRender, "2024-12", true},
  };
  for (const Case& c : cases) {
    AppCore core = configured({.devices = {archived(device('1', "Pixel", 1), "/a", "2024-12")}});
    core.handle(started_at(kMarch, kOffset));  // measurement 1, job 2
    // Serial 1 belongs to the measurement, not to the job. Neither this result nor the one for
    // another folder may end the run, or the matching result below would be dropped as well.
    EXPECT_EQ(core.handle(event::ArchiveFinished{"/a", 1, c.outcome}), Effects{}) << c.what << ": stale serial";
    EXPECT_EQ(core.handle(event::ArchiveFinished{"/b", 2, c.outcome}), Effects{}) << c.what << ": other folder";
    const Effects list = core.handle(event::ArchiveFinished{"/a/", 2, c.outcome});
    // Built in the order in which the core emits the effects: save, measure, render. The
    // comparison is exact, so a change of order fails here too. Serial 3 follows the job's 2.
    Effects expected;
    if (c.expect & kSave) expected.push_back(save_of(core));
    if (c.expect & kMeasure) expected.push_back(effect::MeasureFolder{id_of('1'), "/a", 3});
    if (c.expect & kRender) expected.push_back(render_of(core));
    EXPECT_EQ(list, expected) << c.what;
    EXPECT_EQ(label_of(core, 0), c.label_after) << c.what;
    EXPECT_EQ(core.view().devices.archive_alert.has_value(), c.banner) << c.what;
  }
}

TEST(AppArchive, AFailedRunShowsTheBannerAndIsRetriedWithinTheHour) {
  // Tab already has February. The folder is due because of Pixel alone, yet the job and the banner
  // cover both devices that use it.
  AppCore core = configured({.devices = {archived(device('1', "Pixel", 1), "/a", "2024-12"),
                                         archived(device('2', "Tab", 2), "/a", "2025-02")}});
  core.handle(started_at(kMarch, kOffset));  // measurements 1 and 2, job 3
  const Effects failed = core.handle(event::ArchiveFinished{"/a", 3, {ArchiveOutcome::Failed{4}}});
  EXPECT_EQ(failed, Effects{render_of(core)});
  EXPECT_EQ(core.view().devices.archive_alert,
            "The files of Pixel and Tab could not be put into an archive. Nothing was deleted from the folder. "
            "Holvane tries again within an hour.");
  // The banner follows a language change without a new event, so the core keeps the failure itself
  // and not a finished sentence.
  core.set_language(i18n::Lang::Ru);
  EXPECT_EQ(core.view().devices.archive_alert,
            "Не удалось поместить в архив файлы с Pixel и Tab. Из папки ничего не удалено. Holvane повторит попытку "
            "в течение часа.");
  core.set_language(i18n::Lang::En);

  // The hourly check builds the job again; a second failure shows the same banner.
  EXPECT_TRUE(effects_of<effect::ArchiveFolder>(core.handle(event::Tick{at(kMarch + 3'599), 60, tok(2)})).empty());
  // The hour counts from the check at start-up: at 3'599 s nothing is built, at 3'600 s the job
  // returns.
  const auto retry = effects_of<effect::ArchiveFolder>(core.handle(event::Tick{at(kMarch + 3'600), 60, tok(2)}));
  ASSERT_EQ(retry.size(), 1u);
  // The retry gets a new serial, so a late result of the failed run 3 could not be taken for it.
  EXPECT_EQ(retry[0].job.serial, 4u);
  EXPECT_EQ(retry[0].job.device_ids, (std::vector<DeviceId>{id_of('1'), id_of('2')}));
  // The reason differs from the first failure but the banner reads the same, so there is nothing
  // to render, and a failure saves nothing.
  EXPECT_EQ(core.handle(event::ArchiveFinished{"/a", 4, {ArchiveOutcome::Failed{5}}}), Effects{});

  // A success clears the banner and saves.
  core.handle(event::Tick{at(kMarch + 7'200), 60, tok(2)});  // job 5
  const Effects done = core.handle(event::ArchiveFinished{"/a", 5, {ArchiveOutcome::Archived{0, 0, 0, 0, 0}}});
  // Nothing was archived or cleared, so the folder is not measured. The render is there because
  // the banner goes away; without a banner the same outcome yields just a save.
  EXPECT_EQ(done, (Effects{save_of(core), render_of(core)}));
  EXPECT_FALSE(core.view().devices.archive_alert.has_value());
}

TEST(AppArchive, TheBannerLeavesWithTheLastAvailableDeviceOfTheFolder) {
  // The two spellings are one folder, hence a single job after the two measurements.
  AppCore core = configured({.devices = {archived(device('1', "Pixel", 1), "/a", "2024-12"),
                                         archived(device('2', "Tab", 2), "/a/", "2025-02")}});
  core.handle(started_at(kMarch, kOffset));  // measurements 1 and 2, job 3
  core.handle(event::ArchiveFinished{"/a", 3, {ArchiveOutcome::Failed{4}}});
  core.handle(event::FolderMeasured{{FolderMeasurement::Unavailable{}}, id_of('1'), 1});
  // Pixel is unavailable now, but Tab still keeps the folder in use, so the banner stays.
  EXPECT_TRUE(core.view().devices.archive_alert.has_value());
  core.handle(event::FolderMeasured{{FolderMeasurement::Unavailable{}}, id_of('2'), 2});
  EXPECT_FALSE(core.view().devices.archive_alert.has_value());

  // A folder whose every device is unavailable is not archived.
  EXPECT_TRUE(effects_of<effect::ArchiveFolder>(core.handle(event::Tick{at(kMarch + 3'600), 60, tok(2)})).empty());
}

TEST(AppArchive, TheTickListsItsWorkInOrder) {
  const int64_t later = kMarch;
  const int64_t earlier = kMarch - 60 * 86'400;  // 2025-01-14: the clock went back two months
  // The devices are set up so that one tick has work of many kinds. C was last seen 15'552'000 s,
  // or 180 days, before `later`, which is just enough to expire; seen from `earlier` it is 120
  // days, so the tick has to bring it back.
  AppCore core = configured({.devices = {
                                 archived(device('1', "A", 1), "/a", "2025-02"),
                                 archived(device('2', "B", 2), "/b", "2025-02"),
                                 device('3', "C", 3, at(later - 15'552'000)),
                                 archived(device('4', "D", 4), "/d", "2024-10"),
                             }});
  const Effects start = core.handle(started_at(later, kOffset));  // measurements 1 to 3, job 4 for /d
  EXPECT_EQ(start.front(), gate_of(core));  // C has just expired
  EXPECT_EQ(card_of(core.view(), '3').state, DeviceState::Expired);
  // The failure ends the run for "/d". While it was in flight, the tick could not start another
  // job for that folder.
  core.handle(event::ArchiveFinished{"/d", 4, {ArchiveOutcome::Failed{5}}});
  core.handle(event::FolderMeasured{{FolderMeasurement::Unreadable{}}, id_of('1'), 1});
  // Opened 700 s before the tick, the session is old enough for the tick to expire it. The 70
  // comes back in ExpireSession.
  core.handle(event::SyncOpened{id_of('2'), at(earlier - 700), 70, 4});
  core.handle(event::DiskFull{id_of('4'), "/d", 1, 1'000'000'000'000, at(earlier - 700)});
  // The attempt is still open when the tick comes 100 s later and is then denied. The 33 ties the
  // answer to this request.
  core.handle(event::PairAttempt{pair_request("Tab", tok(9)), fp(9), at(earlier - 100), tok(9), id_of('9'), 33});

  // The clock now stands before the last archive check, and the check still runs. In January 2025
  // the previous month is December 2024, so D, last archived for October, is due again.
  const Effects list = core.handle(event::Tick{at(earlier), 60, tok(2)});
  EXPECT_EQ(kinds(list), (std::vector<size_t>{kind<effect::UpdateGate>(), kind<effect::ExpireSession>(),
                                              kind<effect::SaveDevices>(), kind<effect::MeasureFolder>(),
                                              kind<effect::MeasureFolder>(), kind<effect::ProbeDisk>(),
                                              kind<effect::ArchiveFolder>(), kind<effect::AnswerPair>(),
                                              kind<effect::Render>()}));
  EXPECT_EQ(list[0], gate_of(core));  // C is no longer expired
  EXPECT_EQ(list[1], (Effect{effect::ExpireSession{id_of('2'), 70}}));
  EXPECT_EQ(list[2], save_of(core));
  // The archive job already holds serial 5, so the measurements start at 6. B's comes before A's,
  // although A is first in the registry.
  EXPECT_EQ(list[3], (Effect{effect::MeasureFolder{id_of('2'), "/b", 6}}));
  EXPECT_EQ(list[4], (Effect{effect::MeasureFolder{id_of('1'), "/a", 7}}));
  EXPECT_EQ(list[5], (Effect{effect::ProbeDisk{id_of('4'), "/d", 8}}));
  // The archive check runs before the rest of the tick's work and takes its serial first.
  EXPECT_EQ(std::get<effect::ArchiveFolder>(list[6]).job.file_name, "D-122024.zip");
  EXPECT_EQ(std::get<effect::ArchiveFolder>(list[6]).job.serial, 5u);
  // The pairing answer comes after the folder work, and the render closes the list so that it
  // shows the state the tick left behind.
  EXPECT_EQ(list[7], answer({PairOutcome::Denied{}}, 33));
  EXPECT_EQ(list[8], render_of(core));
  // The labels ahead of the current month fell back to the month before it.
  EXPECT_EQ(label_of(core, 0), "2024-12");
  EXPECT_EQ(label_of(core, 1), "2024-12");
}

}  // namespace
}  // namespace app_test
