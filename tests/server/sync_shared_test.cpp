/*
 * Checks the state that sync requests share: the session table keyed by certificate, the planning
 * lock per device, the lock per uploaded file, the size limits learned per volume and the
 * short-lived answer about free space. Sessions are stored and read under the guard that
 * sessions() returns, and a rising serial tells a session from the one it replaced. Several tests
 * of waiting drive an io_context by hand with poll(), so the state can be looked at between steps.
 * One test mounts real ext4 images on a loop device and is skipped where the setup for that is not
 * available.
 */
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/paths.hpp"
#include "server/http_fixture.hpp"
#include "server/index.hpp"
#include "server/index_fixture.hpp"
#include "server/folder.hpp"
#include "server/sync/receive.hpp"
#include "server/sync/shared.hpp"
#include "server/unique_fd.hpp"
#include "support/loop_volume.hpp"
#include "server/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace log = holvane_base::log;
using holvane_server::sync::ExpectedFiles;
using holvane_server::sync::FileLocks;
using holvane_server::sync::Session;
using holvane_server::sync::Shared;
using holvane_server::sync::SyncContext;
using namespace std::chrono_literals;
namespace proto = holvane_core::protocol::sync;

// Expected files at the paths, each with nothing else set.
ExpectedFiles expected_at(const std::vector<std::string>& paths) {
  // The pointers are taken in a second loop because push_back may move the files while the first
  // one runs. Both vectors die on return, so the ExpectedFiles handed back must not point into
  // them.
  std::vector<proto::PlannedFile> files;
  for (const auto& path : paths) files.push_back(proto::PlannedFile{.path = path});
  std::vector<const proto::PlannedFile*> pointers;
  for (const auto& file : files) pointers.push_back(&file);
  return ExpectedFiles(pointers);
}

// The shared state is built only with the data folder's record of mount points: leaving it out
// does not compile.
static_assert(!std::is_constructible_v<Shared, Shared::Parts>);
static_assert(std::is_constructible_v<Shared, Shared::Parts, std::shared_ptr<holvane_server::folder::LearnedMounts>>);

class SyncShared : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = holvane_server::index::Index::open(data_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
    shared_ = make_shared_state(data_.path());
  }

  std::shared_ptr<Shared> make_shared_state(std::filesystem::path data_folder) {
    // Built before the parts, as the folder's path is moved away in the next line. The folder need
    // not exist: one test passes a missing one on purpose.
    auto learned = std::make_shared<holvane_server::folder::LearnedMounts>(data_folder);
    return Shared::make(Shared::Parts{std::move(data_folder), std::nullopt, index_, nullptr, nullptr, nullptr}, std::move(learned));
  }

  // Stores a session as the manifest endpoint does; gives its serial.
  static uint64_t open_session(Shared& shared, uint8_t fp, std::string id, std::string device) {
    // Held to the end of the function, so taking the serial and storing the session are one step,
    // and a session stored later has the higher serial.
    auto guard = shared.sessions();
    Session session;
    session.id = std::move(id);
    session.device_id = std::move(device);
    session.serial = shared.take_serial();
    const uint64_t serial = session.serial;
    guard.table.insert_or_assign(fingerprint(fp), std::move(session));
    return serial;
  }

  std::string sql(std::string_view text) { return index_sql(*index_, text); }

  // Declared first so that it is destroyed last, after the index and the shared state that use the
  // folder.
  TempFolder data_;
  std::shared_ptr<holvane_server::index::Index> index_;
  std::shared_ptr<Shared> shared_;
  const std::string a_ = std::string(32, 'a');
  const std::string b_ = std::string(32, 'b');
  const std::string id1_ = std::string(32, '1');
  const std::string id2_ = std::string(32, '2');
};

TEST_F(SyncShared, SerialsStartAtOneAndRiseAcrossDevicesAndReplacements) {
  EXPECT_EQ(open_session(*shared_, 1, id1_, a_), 1u);
  EXPECT_EQ(open_session(*shared_, 2, id1_, b_), 2u);
  // The same certificate again replaces its session; the serial is not reused.
  EXPECT_EQ(open_session(*shared_, 1, id2_, a_), 3u);
  // Three sessions were opened, but two certificates hold one each: the table is keyed by
  // certificate, not by session id, which the first two sessions shared.
  EXPECT_EQ(shared_->sessions().table.size(), 2u);
  EXPECT_FALSE(shared_->progress(fingerprint(1), id1_, a_));
  const auto progress = shared_->progress(fingerprint(1), id2_, a_);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->first, 3u);
}

TEST_F(SyncShared, ProgressNeedsTheSessionIdAndTheDeviceId) {
  {
    auto guard = shared_->sessions();
    Session session;
    session.id = id1_;
    session.device_id = a_;
    session.serial = shared_->take_serial();
    session.files = expected_at({"x", "y"});
    session.remaining = 5;
    guard.table.emplace(fingerprint(1), std::move(session));
  }
  // The pair is the serial and the files still to come: 2 expected files and 5 remaining make 7.
  EXPECT_EQ(shared_->progress(fingerprint(1), id1_, a_), (std::pair<uint64_t, uint64_t>{1, 7}));
  // The phone was removed and paired again: same certificate and session id, another device id.
  EXPECT_FALSE(shared_->progress(fingerprint(1), id1_, b_));
  EXPECT_FALSE(shared_->progress(fingerprint(1), id2_, a_));
  EXPECT_FALSE(shared_->progress(fingerprint(2), id1_, a_));
}

TEST(SyncSession, FilesStillToComeSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    size_t files;
    uint64_t remaining;
    uint64_t expected;
  };
  // 1 + (max - 1) reaches the maximum exactly, without overflow; 2 + max would wrap round to 1 and
  // must stay at the maximum.
  for (const Case& c : {Case{0, 0, 0}, Case{3, 4, 7}, Case{1, kMax - 1, kMax}, Case{2, kMax, kMax}}) {
    Session session;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.files; ++i) paths.push_back(std::to_string(i));
    session.files = expected_at(paths);
    session.remaining = c.remaining;
    EXPECT_EQ(session.still_to_come(), c.expected) << c.files << " + " << c.remaining;
  }
}

TEST(SyncSession, ExpectedFilesGiveBackWhatWasPlannedUntilErased) {
  // The rows hold values that are easily lost in storage: a negative mtime, the largest size, an
  // empty hash, a mapped name that is empty or differs from the path, and non-ASCII letters. The
  // paths are not sorted, and a.jp is a prefix of a.jpg, so a lookup must compare whole paths.
  const std::vector<proto::PlannedFile> planned{
      {.path = "b/IMG 1.jpg", .mapped = "b/IMG 1.jpg", .sha256 = std::string(64, 'a'), .size = 7, .mtime = -1,
       .needed = true},
      {.path = "a.jpg", .mapped = "A (2).jpg", .sha256 = std::string(64, 'b'), .size = 0, .mtime = 1'700'000'000,
       .needed = true, .from_index = true, .resume = true},
      {.path = "é/ü.jpg", .mapped = "é/ü.jpg", .sha256 = "", .size = std::numeric_limits<uint64_t>::max(), .mtime = 0},
      {.path = "a.jp", .mapped = "", .sha256 = std::string(64, 'c'), .size = 1}};
  std::vector<const proto::PlannedFile*> pointers;
  for (const auto& file : planned) pointers.push_back(&file);
  std::vector<std::string_view> paths;
  ExpectedFiles made(pointers, &paths);
  // The views in paths were filled by the constructor but are read only after this move, so the
  // text they point at must stay where it is when the object moves.
  const ExpectedFiles files = std::move(made);

  ASSERT_EQ(paths.size(), planned.size());
  for (size_t i = 0; i < planned.size(); ++i) EXPECT_EQ(paths[i], planned[i].path);
  EXPECT_EQ(files.size(), planned.size());
  for (const auto& file : planned) {
    EXPECT_TRUE(files.contains(file.path)) << file.path;
    EXPECT_EQ(files.find(file.path), file) << file.path;
  }
  // Near misses: nothing, a prefix, a longer name, a folder alone, another letter case and a name
  // that is simply not there.
  for (const std::string_view absent : {"", "a", "a.jpgx", "b", "B/IMG 1.jpg", "z"}) {
    EXPECT_FALSE(files.contains(absent)) << absent;
    EXPECT_FALSE(files.find(absent)) << absent;
  }

  ExpectedFiles left = ExpectedFiles(pointers);
  EXPECT_TRUE(left.erase("a.jpg"));
  EXPECT_FALSE(left.erase("a.jpg"));
  EXPECT_FALSE(left.erase("nothing"));
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(left.contains("a.jpg"));
  EXPECT_FALSE(left.find("a.jpg"));
  EXPECT_EQ(left.find("a.jp"), planned[3]);
  for (const auto& file : planned) left.erase(file.path);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(ExpectedFiles().empty());
  EXPECT_FALSE(ExpectedFiles().contains(""));
}

TEST_F(SyncShared, ExpiringAReplacedSessionRemovesNothingAndSaysSo) {
  SyncContext context(shared_);
  // The next call replaces this session, so old_serial then names one that is gone. An expiry that
  // comes late with the old serial must not hit the new session.
  const uint64_t old_serial = open_session(*shared_, 1, id1_, a_);
  const uint64_t new_serial = open_session(*shared_, 1, id2_, a_);
  {
    auto guard = shared_->sessions();
    guard.table.at(fingerprint(1)).received = 4;
    guard.table.at(fingerprint(1)).bytes = 1234;
  }
  log::ScopedCapture capture;
  EXPECT_FALSE(context.expire_session(a_, old_serial));
  EXPECT_EQ(shared_->sessions().table.size(), 1u);
  const auto missing = capture.with_message("no such session to expire");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, log::Level::Debug);
  EXPECT_EQ(missing[0].target, "holvane_server::sync");
  EXPECT_EQ(missing[0].field("device_id"), a_);
  EXPECT_EQ(missing[0].field("serial"), std::to_string(old_serial));

  // The right serial with another device's id removes nothing either: both must match.
  EXPECT_FALSE(context.expire_session(b_, new_serial));
  EXPECT_TRUE(context.expire_session(a_, new_serial));
  EXPECT_TRUE(shared_->sessions().table.empty());
  const auto expired = capture.with_message("expired an idle sync session");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].level, log::Level::Info);
  EXPECT_EQ(expired[0].field("device_id"), a_);
  EXPECT_EQ(expired[0].field("received"), "4");
  EXPECT_EQ(expired[0].field("bytes"), "1234");
}

// Device a has three partial uploads: one whose file exists, one whose file is gone, and one where
// a directory stands in the partial file's place. Device b's rows must survive.
TEST_F(SyncShared, ForgettingADeviceDeletesItsRowsAndWhatPartialFilesItCan) {
  struct Case {
    const char* name;
    bool with_folder;
    bool data_folder_readable;
    uint64_t removed;
    uint64_t left;
  };
  // In the normal row present.jpg is deleted and counts as removed, the directory counts as left,
  // and gone.jpg, which has no file, counts as neither. With an unreadable data folder nothing is
  // deleted, so all 3 are left. Without a download folder both counts are 0.
  const Case cases[] = {
      {"without a folder", false, true, 0, 0},
      {"with an unreadable data folder", true, false, 0, 3},
      {"normally", true, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder download;
    std::filesystem::create_directories(download / "sub");
    const auto present = download / "sub" / holvane_core::paths::part_name("present.jpg", a_);
    const auto blocked = download / holvane_core::paths::part_name("blocked.jpg", a_);
    write_file(present, "partial");
    std::filesystem::create_directory(blocked);
    // Same file name, other device: the device id goes into the partial file's name, so the
    // cleanup for device a must pass this file by.
    const auto others = download / holvane_core::paths::part_name("present.jpg", b_);
    write_file(others, "other");
    // The cases share one index, so its tables are emptied and filled anew each time. {0} is
    // device a, {1} device b and {2} a hash.
    sql(fmt::format(
        "DELETE FROM files; DELETE FROM parts; DELETE FROM too_long;"
        "INSERT INTO parts VALUES ('{0}', 'p1', 'sub/present.jpg', 7, '{2}'), ('{0}', 'p2', 'gone.jpg', 7, '{2}'),"
        " ('{0}', 'p3', 'blocked.jpg', 7, '{2}'), ('{1}', 'p1', 'present.jpg', 5, '{2}');"
        "INSERT INTO files VALUES ('{0}', 'f', 'f.jpg', 1, '{2}'), ('{1}', 'f', 'f.jpg', 1, '{2}');"
        "INSERT INTO too_long (device_id, path) VALUES ('{0}', 'long'), ('{1}', 'long');",
        a_, b_, sha('1')));

    // Only the data folder is missing here; the index is the open one, so the rows can still be
    // deleted.
    auto shared = c.data_folder_readable ? shared_ : make_shared_state(data_ / "missing");
    SyncContext context(shared);
    log::ScopedCapture capture;
    const std::optional<std::filesystem::path> folder =
        c.with_folder ? std::optional(download.path()) : std::nullopt;
    const auto forgotten = context.forget_device(device_id('a'), folder);
    ASSERT_TRUE(forgotten) << forgotten.error().display();

    // One row of device b in each table makes three lines. UNION ALL keeps equal rows apart, where
    // UNION would fold them into one.
    EXPECT_EQ(sql("SELECT device_id FROM files UNION ALL SELECT device_id FROM parts UNION ALL SELECT device_id FROM too_long"),
              fmt::format("{0}\n{0}\n{0}\n", b_));
    const auto forgot = capture.with_message("forgot the partial files of a removed device");
    ASSERT_EQ(forgot.size(), 1u);
    EXPECT_EQ(forgot[0].field("device_id"), a_);
    EXPECT_EQ(forgot[0].field("removed"), std::to_string(c.removed));
    EXPECT_EQ(forgot[0].field("left"), std::to_string(c.left));
    EXPECT_EQ(std::filesystem::exists(present), c.removed == 0);
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_TRUE(std::filesystem::exists(others));
    if (c.with_folder && c.data_folder_readable) {
      const auto failed = capture.with_message("cannot delete a partial file of a removed device");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("reason"), "path_blocked");
    }
    if (!c.data_folder_readable) {
      const auto unguarded = capture.with_message("cannot guard the data folder, leaving the partial files of a removed device");
      ASSERT_EQ(unguarded.size(), 1u);
      EXPECT_EQ(unguarded[0].field("kind"), "entity not found");
    }
  }
}

TEST_F(SyncShared, ForgettingADeviceOnAClosedIndexGivesTheError) {
  SyncContext context(shared_);
  index_->close();
  log::ScopedCapture capture;
  // The list of partial files cannot be read, which is logged, and the error goes to the caller.
  // The closing event must be absent, as nothing was forgotten.
  const auto forgotten = context.forget_device(device_id('a'), data_.path() / "none");
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().is<holvane_server::index::IndexError::Closed>());
  EXPECT_EQ(capture.with_message("cannot list the partial files of a removed device").size(), 1u);
  EXPECT_TRUE(capture.with_message("forgot the partial files of a removed device").empty());
}

// --- SizeLimits ----------------------------------------------------------------------------

// One free loop device, to which each image is attached in turn. It is held under the fixtures'
// lock from its choice to its last detach, so that no other test program's search for a free
// device takes it in between.
class LoopDevice {
 public:
  LoopDevice() {
    // path_ stays empty when the control device cannot be opened or gives no free number, and
    // found() reports that. The lock is already held here, since members are built before this
    // body runs.
    const holvane_server::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const int number = control ? ::ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
    if (number >= 0) path_ = "/dev/loop" + std::to_string(number);
  }
  ~LoopDevice() { detach(); }

  bool found() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  bool attach(const std::filesystem::path& image) {
    holvane_server::UniqueFd loop(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    const holvane_server::UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    // On failure fd_ is left as it was, which is how detach() knows there is no new binding of its
    // own to clear.
    if (!loop || !file || ::ioctl(loop.get(), LOOP_SET_FD, file.get()) != 0) return false;
    fd_ = std::move(loop);
    return true;
  }
  // The kernel lets the image go when the device's last opener closes it. Only a binding of its
  // own is cleared: a device it failed to bind may be another program's.
  void detach() {
    // A second call does nothing, as fd_ is then empty; the destructor repeats the test's own
    // detach.
    if (fd_) ::ioctl(fd_.get(), LOOP_CLR_FD, 0);
    fd_ = holvane_server::UniqueFd();
  }

 private:
  // First member, so it is taken before the search for a device and let go after the last detach.
  test_support::volume_detail::LoopDeviceLock lock_;
  std::string path_;
  holvane_server::UniqueFd fd_;
};

// A limit learned from a write the file system refused as too large stays with that volume. The
// next stick in the same port, here another image on the same loop device, has the same device
// number and often the mount id the first one freed: the limit does not pass to it.
TEST(SizeLimits, ALimitLearnedFromARefusedWriteStaysWithItsVolume) {
  if (const std::string error = test_support::enter_private_mount_namespace(); !error.empty()) GTEST_SKIP() << error;
  TempFolder place;
  const std::filesystem::path point = place / "stick";
  const std::filesystem::path folder = point / "Phone";
  std::filesystem::create_directory(point);
  const std::filesystem::path images[] = {place / "first.img", place / "second.img"};
  for (const auto& image : images) {
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 16u << 20);
    std::string error;
    ASSERT_TRUE(test_support::volume_detail::make_volume(test_support::VolumeKind::Ext4, image.native(), error)) << error;
  }
  // Declared after place, so the image is detached before its folder is deleted.
  LoopDevice loop;
  if (!loop.found()) GTEST_SKIP() << "no free loop device: " << std::strerror(errno);
  // The data folder lies outside the mounted volume, so the index's open files do not keep the
  // volume from being unmounted.
  const TempFolder data;
  auto opened = holvane_server::index::Index::open(data.path());
  ASSERT_TRUE(opened) << opened.error().display();
  const auto shared = Shared::make(Shared::Parts{data.path(), std::nullopt, *opened, nullptr, nullptr, nullptr},
                                   std::make_shared<holvane_server::folder::LearnedMounts>(data.path()));
  const auto data_identity = holvane_server::folder::identity_of(data.path());
  ASSERT_TRUE(data_identity);

  std::optional<dev_t> first_device;
  for (const auto& image : images) {
    SCOPED_TRACE(image.filename().native());
    bool attached = loop.attach(image);
    // A detached device may take a moment to become free again.
    for (int i = 0; i < 100 && !attached && errno == EBUSY; ++i) {
      // At most 100 further tries 20 ms apart, about 2 seconds; an error other than EBUSY ends the
      // wait at once.
      std::this_thread::sleep_for(20ms);
      attached = loop.attach(image);
    }
    ASSERT_TRUE(attached) << std::strerror(errno);
    ASSERT_EQ(::mount(loop.path().c_str(), point.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    if (!first_device) {
      first_device = st.st_dev;
      std::filesystem::create_directory(folder);
      // No write is refused here: the 3 MiB file plays the part that fitted of the 4 MiB planned
      // below, and its size is the limit that must be learned.
      const std::string refused(3u << 20, 'x');
      write_file(folder / "big.bin", refused);
      // Closed at the end of this block, as umount2 without flags gives EBUSY while a file on the
      // volume is open.
      const holvane_server::UniqueFd file(::open((folder / "big.bin").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(file);
      const auto volume = holvane_server::folder::volume_of_folder(folder);
      ASSERT_TRUE(volume);
      const holvane_server::sync::FileTarget target{
          device_id('a'), folder, *volume, holvane_core::protocol::sync::PlannedFile{.path = "big.bin", .mapped = "big.bin", .size = 4u << 20}};
      holvane_server::sync::discard_too_large(**opened, shared->size_limits, *data_identity, target, file.get());
      EXPECT_EQ(shared->size_limits.largest(folder, *volume), refused.size());
    } else {
      // Without the same device number the check below would prove little, as the number alone
      // would tell the two volumes apart.
      ASSERT_EQ(st.st_dev, *first_device) << "the second image is not on the same device number";
      std::filesystem::create_directory(folder);
      const auto volume = holvane_server::folder::volume_of_folder(folder);
      ASSERT_TRUE(volume);
      EXPECT_EQ(shared->size_limits.largest(folder, *volume), std::nullopt);
    }
    // Unmounting comes before detaching: a mounted file system keeps the loop device in use, and
    // the next attach would find it still bound.
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    loop.detach();
  }
}

// --- FileLocks -----------------------------------------------------------------------------

const holvane_server::sync::FileKey kKey{std::string(32, 'a'), "DCIM/a.jpg"};

TEST(FileLocks, WaitersGetTheLockInTheOrderTheyBeganToWaitAndTheEntryGoesWithTheLast) {
  auto locks = FileLocks::make();
  asio::io_context io;
  std::optional<FileLocks::Guard> holder;
  std::vector<int> order;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { holder = co_await locks->lock_for(kKey, 5s); }, asio::detached);
  io.poll();
  ASSERT_TRUE(holder);
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await locks->lock_for(kKey, 5s);
          if (!guard) co_return;
          order.push_back(i);
          // Gives up the thread while the guard is still held, so the next waiter would get in
          // here if the lock let it.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
  }
  // Another path of the same device is not held up.
  bool other_taken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { other_taken = (co_await locks->lock_for({kKey.first, "other.jpg"}, 0s)).has_value(); },
      asio::detached);
  // The first poll ran out of work and stopped the io_context, so it must be restarted before it
  // runs anything more.
  io.restart();
  io.poll();
  EXPECT_TRUE(other_taken);
  EXPECT_EQ(locks->entries(), 1u);
  holder.reset();
  // Needs no restart: the waiters are still pending work, so the second poll did not stop the
  // io_context.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(locks->entries(), 0u);
}

TEST(FileLocks, AWaiterThatTimesOutLeavesTheEntryWhileTheHolderRuns) {
  auto locks = FileLocks::make();
  auto holder = run_coro(locks->lock_for(kKey, 5s));
  ASSERT_TRUE(holder);
  // The waiter gives up after 20 ms and gets no guard. Its leaving must not take away the entry
  // the holder still uses, or a newcomer could make a fresh one and get in beside the holder.
  EXPECT_FALSE(run_coro(locks->lock_for(kKey, 20ms)));
  EXPECT_EQ(locks->entries(), 1u);
  holder.reset();
  EXPECT_EQ(locks->entries(), 0u);
  // release of a key without an entry is ignored.
  locks->release(kKey);
  EXPECT_EQ(locks->entries(), 0u);
}

// Uploads of one key on several threads: never two holders at once, even when the last holder's
// release meets a newcomer that has taken the entry but not yet joined its line.
TEST(FileLocks, OneKeyHasOneHolderAtATimeAcrossThreads) {
  auto locks = FileLocks::make();
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> finished{0};
  constexpr int kTasks = 8;
  for (int t = 0; t < kTasks; ++t) {
    // Each task has its own strand, so its own steps do not overlap while different tasks run at
    // once on the 4 threads.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 500; ++i) {
            auto guard = co_await locks->lock_for(kKey, 5s);
            if (!guard) continue;
            // fetch_add gives the value before the addition: anything but 0 means another task is
            // inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            inside.fetch_sub(1);
          }
          finished.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Started after the tasks are spawned, since run() returns at once when it finds no work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // The threads ended because no work was left; the count shows that each task came to the end of
  // its loop and none was lost while waiting.
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(locks->entries(), 0u);
}

// --- SpaceCache ----------------------------------------------------------------------------

TEST(SpaceCache, AnAnswerCoversUploadsForASecondLessTheBytesLetThrough) {
  using holvane_server::sync::SpaceCache;
  SpaceCache cache;
  const std::filesystem::path folder = "/srv/in";
  EXPECT_FALSE(cache.covers(folder, 1, 1));  // nothing probed yet
  const auto now = std::chrono::steady_clock::now();
  cache.remember(folder, 1000, 300, now);
  // The third number is what this upload uses up. 1000 free less the 300 already let through leave
  // 700. A refused call takes nothing, so after the refusal of 501 a need of 500 is still covered.
  EXPECT_TRUE(cache.covers(folder, 700, 200));  // 700 were left; 500 now
  EXPECT_FALSE(cache.covers(folder, 501, 1));   // not covered: probe again
  EXPECT_TRUE(cache.covers(folder, 500, 0));
  EXPECT_FALSE(cache.covers("/srv/other", 1, 1));
  // More let through than was free leaves nothing.
  cache.remember(folder, 100, 200, now);
  // 100 less 200 is held at 0 and does not wrap to a huge number.
  EXPECT_FALSE(cache.covers(folder, 1, 0));
  // An answer a second old is not used.
  cache.remember(folder, 1000, 0, now - SpaceCache::kSpaceReuse);
  // The answer is at least kSpaceReuse old by now, so an age equal to the limit is already too
  // old.
  EXPECT_FALSE(cache.covers(folder, 1, 1));
}

// --- Planning locks ------------------------------------------------------------------------

TEST_F(SyncShared, ASecondPlanningLockOfTheSameDeviceWaitsAndIdleEntriesArePruned) {
  asio::io_context io;
  std::optional<holvane_server::sync::PlanningLocks::Guard> first, second, other;
  // device is captured by value, as the parameter ends with this call while the coroutine may
  // still be waiting; slot refers to one of the optionals above, which outlive it.
  auto take = [&](std::string device, std::optional<holvane_server::sync::PlanningLocks::Guard>& slot) {
    asio::co_spawn(
        io, [&, device]() -> asio::awaitable<void> { slot = co_await shared_->lock_planning(device); }, asio::detached);
  };
  take(a_, first);
  take(a_, second);
  take(b_, other);
  io.poll();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(other);
  EXPECT_EQ(shared_->planning_entries(), 2u);

  first.reset();
  io.poll();
  EXPECT_TRUE(second);
  second.reset();
  other.reset();
  // Entries nobody holds or waits for go at the next lock of any device.
  EXPECT_EQ(shared_->planning_entries(), 2u);
  std::optional<holvane_server::sync::PlanningLocks::Guard> third;
  take(std::string(32, 'c'), third);
  // With no coroutine left the io_context has stopped, and poll() would return at once without a
  // restart.
  io.restart();
  io.poll();
  EXPECT_TRUE(third);
  EXPECT_EQ(shared_->planning_entries(), 1u);
}

}  // namespace
