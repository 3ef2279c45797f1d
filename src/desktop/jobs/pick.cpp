/*
 * Settles the answer of a folder dialog and posts it to the UI thread as an event that carries the
 * job token. The token in the reply object is its right to answer: the call takes it out, and the
 * destructor posts "no folder" only if it is still there. A chosen folder is checked on the pool,
 * since the checks touch the disk. They run in a fixed order and the first failure becomes the
 * reason in the event.
 */
#include "desktop/jobs/pick.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "core/app/events.hpp"
#include "core/registry.hpp"
#include "server/folder.hpp"

namespace holvane_desktop::jobs {

namespace log = holvane_base::log;
namespace folder = holvane_server::folder;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr std::string_view kFolderTarget = "holvane_desktop::adapters::folder";

}  // namespace

std::string_view refusal_text(FolderRefusal refusal) {
  switch (refusal) {
    case FolderRefusal::InvalidPath:
      return "invalid_path";
    case FolderRefusal::NotAFolder:
      return "not_a_folder";
    case FolderRefusal::InsideDataDir:
      return "inside_data_dir";
    case FolderRefusal::HoldsAppFiles:
      return "holds_app_files";
    case FolderRefusal::NotWritable:
      return "not_writable";
  }
  // Reached only by a value outside the enumerators.
  return "not_writable";
}

bool is_writable(const std::filesystem::path& dir) {
  // The random name together with O_EXCL keeps the test from opening or removing a file that
  // already exists; if the name is taken, the test fails and gives false.
  const std::filesystem::path test = dir / fmt::format(".holvane-write-test-{:x}", holvane_base::random_u64());
  // Really creating a file also catches what permission bits do not show, such as a read-only
  // mount.
  const int fd = ::open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  // A failed removal does not change the answer, as creating the file has already shown that the
  // folder takes new files.
  if (::unlink(test.c_str()) != 0) {
    const int err = errno;
    log::warn(kFolderTarget, "cannot remove the write test file from the download folder",
              {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(err))}});
  }
  return true;
}

std::expected<void, FolderRefusal> accepted_folder(const std::filesystem::path& dir, const std::filesystem::path& data_folder,
                                                   const std::optional<std::filesystem::path>& program_folder) {
  if (!holvane_core::registry::is_valid_folder(dir)) return std::unexpected(FolderRefusal::InvalidPath);
  struct stat st;
  // Any failure of stat counts as "not a folder", a missing path as well as one that may not be
  // reached.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(FolderRefusal::NotAFolder);
  if (folder::is_in_data_dir(dir, data_folder)) return std::unexpected(FolderRefusal::InsideDataDir);
  if (folder::holds_dir(dir, data_folder)) return std::unexpected(FolderRefusal::HoldsAppFiles);
  if (program_folder && folder::holds_dir(dir, *program_folder)) return std::unexpected(FolderRefusal::HoldsAppFiles);
  // Comes last because it is the one check that writes: a folder refused for another reason never
  // gets a test file.
  if (!is_writable(dir)) return std::unexpected(FolderRefusal::NotWritable);
  return {};
}

PickReply::PickReply(std::shared_ptr<ElasticPool> pool, DeviceId device_id, std::filesystem::path data_folder,
                     std::optional<std::filesystem::path> program_folder,
                     std::shared_ptr<holvane_server::folder::LearnedMounts> learned_mounts, Post post, JobToken token)
    : pool_(std::move(pool)),
      device_id_(std::move(device_id)),
      data_folder_(std::move(data_folder)),
      program_folder_(std::move(program_folder)),
      learned_mounts_(std::move(learned_mounts)),
      post_(std::move(post)),
      token_(std::move(token)) {}

// Written out for the token's sake: a defaulted move would leave `other.token_` engaged with an
// empty token, and the destructor of the moved-from reply would then post a second answer.
PickReply::PickReply(PickReply&& other) noexcept
    : pool_(std::move(other.pool_)),
      device_id_(std::move(other.device_id_)),
      data_folder_(std::move(other.data_folder_)),
      program_folder_(std::move(other.program_folder_)),
      learned_mounts_(std::move(other.learned_mounts_)),
      post_(std::move(other.post_)),
      token_(std::exchange(other.token_, std::nullopt)) {}

PickReply::~PickReply() {
  // The device id is copied here, while the token moves on with the event.
  if (auto token = std::exchange(token_, std::nullopt)) {
    post_.post(holvane_core::app::event::FolderPicked{device_id_, std::nullopt}, std::move(*token));
  }
}

void PickReply::operator()(std::optional<std::filesystem::path> chosen) {
  // Taken out before anything else, so a second call returns at once and the destructor stays
  // silent.
  auto token = std::exchange(token_, std::nullopt);
  if (!token) return;
  if (!chosen) {
    post_.post(holvane_core::app::event::FolderPicked{device_id_, std::nullopt}, std::move(*token));
    return;
  }
  // The job gets its own copies because this reply may be destroyed before it runs. The token
  // moves into it and keeps the job counted as pending until the outcome is dispatched.
  pool_->post([device_id = device_id_, chosen = std::move(*chosen), data = data_folder_, program = program_folder_,
               learned = learned_mounts_, post = post_, token = std::move(*token)]() mutable {
    answer(std::move(device_id), std::move(chosen), data, program, *learned, post, std::move(token));
  });
}

void PickReply::answer(DeviceId device_id, std::filesystem::path chosen, const std::filesystem::path& data_folder,
                       const std::optional<std::filesystem::path>& program_folder,
                       holvane_server::folder::LearnedMounts& learned_mounts, const Post& post, JobToken token) {
  const auto accepted = accepted_folder(chosen, data_folder, program_folder);
  if (accepted) {
    // Where the folder lies now is learned, and stored, before the core saves the device list that
    // names it: a run cut short in between leaves the old folder in force, or the new one with its
    // mount point. A folder the check refuses is found unavailable by the core's measurement.
    learned_mounts.forget(chosen);
    (void)learned_mounts.on_its_mount(chosen);
    post.post(holvane_core::app::event::FolderPicked{std::move(device_id), std::move(chosen)}, std::move(token));
    return;
  }
  // Logged before the post, which moves the device id and the path away. The path itself is
  // written only at debug level.
  log::info(kTarget, "refused the chosen download folder",
            {{"device_id", device_id.str()}, {"reason", refusal_text(accepted.error())}});
  log::debug(kTarget, "the refused download folder", {{"path", chosen}});
  // The reason travels as the enumerator's number, so a folder that is not writable arrives as 4.
  // These numbers must stay in step with the code that reads the event.
  post.post(holvane_core::app::event::FolderChecked{std::move(device_id), std::move(chosen), static_cast<uint8_t>(accepted.error())},
            std::move(token));
}

}  // namespace holvane_desktop::jobs
