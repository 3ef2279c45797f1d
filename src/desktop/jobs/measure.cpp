/*
 * Sums the file sizes below a device's download folder and posts the result to the UI thread. A
 * worker loop takes requests from the channel, skips the overtaken ones, measures, and posts each
 * outcome with the request's token. The walk keeps one listing open at a time and a stack of
 * relative paths still to visit, and reopens each of them from the descriptor of the download
 * folder. A failure at the top decides the outcome, while one further down only leaves that part
 * out of the sum.
 */
#include "desktop/jobs/measure.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "server/folder.hpp"
#include "server/unique_fd.hpp"

namespace holvane_desktop::jobs {

namespace log = holvane_base::log;

void (*before_open_hook)(std::string_view relative) = nullptr;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

Listing listing_of(int fd) {
  // Takes over `fd` in every case: the listing closes it once fdopendir succeeds, and a failed
  // fdopendir leaves it to be closed here. A negative `fd` gives an empty listing, so callers can
  // pass the result of an open unchecked.
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return Listing(dir);
}

// Opens the listing of a subfolder found by the walk, `relative` ("/"-separated) to the download
// folder `top`: one component at a time from its parent's descriptor, so a link anywhere on the
// way, swapped in since the parent was listed, is not followed.
Listing open_below(int top, std::string_view relative) {
  if (before_open_hook != nullptr) before_open_hook(relative);
  // `top` is borrowed and stays open; any other value of `dir` is a step opened by this loop and
  // is closed as soon as the next one has been tried.
  int dir = top;
  while (true) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // For "a/b/c", "a" and "b" are opened only to pass through, and "c" is opened for reading.
    const bool last = slash == std::string_view::npos;
    // Passing through needs only search permission, as it does for a path.
    const int next = ::openat(dir, name.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir != top) ::close(dir);
    if (next < 0 || last) return listing_of(next);
    dir = next;
    relative.remove_prefix(slash + 1);
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

FolderMeasurement measure_folder(std::string_view device_id, const std::filesystem::path& folder,
                                 holvane_server::folder::LearnedMounts& learned_mounts,
                                 const std::optional<std::filesystem::path>& program_folder, uint64_t entry_limit) {
  if (const auto prepared = holvane_server::folder::prepare_folder(folder, learned_mounts, program_folder); !prepared) {
    log::info(kTarget, "the download folder is unavailable; the device has no download folder now",
              {{"device_id", device_id}, {"reason", prepared.error().text()}});
    log::debug(kTarget, "the unavailable download folder", {{"path", folder}});
    return {FolderMeasurement::Unavailable{}};
  }
  // The download folder itself may be a link to a directory. Its descriptor stays open for the
  // walk below it.
  const holvane_server::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The listing closes its descriptor when it ends, so it gets a duplicate and `top` stays usable
  // for opening subfolders.
  Listing listing = top ? listing_of(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
  if (!listing) {
    // Read before logging, which could overwrite errno.
    const int err = errno;
    log::info(kTarget, "cannot read the download folder",
              {{"device_id", device_id}, {"kind", holvane_base::kind_text(holvane_base::kind_from_errno(err))}});
    log::debug(kTarget, "the unreadable download folder", {{"path", folder}});
    return {FolderMeasurement::Unreadable{}};
  }

  std::vector<std::string> stack;  // relative to the download folder
  // Empty while the download folder itself is listed, so its children are stacked without a
  // leading slash.
  std::string current;
  uint64_t entries = 0;
  uint64_t total = 0;
  bool limited = false;
  while (listing) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      // Exhausted, or a read error: this folder is done either way.
      listing.reset();
      // Subfolders that cannot be opened are skipped here. When the stack runs out `listing` stays
      // empty, which ends the outer loop.
      while (!listing && !stack.empty()) {
        current = std::move(stack.back());
        stack.pop_back();
        listing = open_below(top.get(), current);
      }
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Tested before counting, so a folder with exactly the limit is measured in full: with a limit
    // of 3, the fourth entry stops the walk. Entries of all types count, links and unreadable ones
    // too.
    if (entries == entry_limit) {
      limited = true;
      break;
    }
    ++entries;
    const int dir_fd = ::dirfd(listing.get());
    unsigned char type = entry->d_type;
    struct stat st;
    // Some file systems do not report the type in the listing, so it is looked up, without
    // following a link.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        type = DT_REG;
      } else if (S_ISDIR(st.st_mode)) {
        type = DT_DIR;
      } else {
        continue;
      }
    }
    if (type == DT_REG) {
      // The name may have been replaced since it was listed, so the type is checked again together
      // with the size.
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total = saturating_add(total, static_cast<uint64_t>(st.st_size));
      }
    } else if (type == DT_DIR) {
      // While "a" is listed, a folder "b" in it is stacked as "a/b". A link has neither of the two
      // types and is passed over.
      stack.push_back(current.empty() ? std::string(name) : current + '/' + std::string(name));
    }
  }
  // Reaching the limit is no failure: the sum so far is returned as the size.
  if (limited) {
    log::info(kTarget, "stopped measuring the download folder at the entry limit",
              {{"device_id", device_id}, {"entries", entry_limit}});
  }
  return {FolderMeasurement::Size{total}};
}

void walk_folders(WalkInputs inputs, Receiver<Walk> walks, Post post) {
  while (std::optional<Walk> walk = walks.receive()) {
    const std::string& id = walk->device_id.str();
    if (!inputs.newest->is_newest(id, walk->generation)) continue;  // overtaken: its token goes with it
    // Stands as the outcome if measuring throws, so the request still gets its answer and the
    // worker goes on.
    FolderMeasurement outcome{FolderMeasurement::Unreadable{}};
    try {
      outcome = measure_folder(id, walk->folder, *inputs.learned_mounts, inputs.program_folder);
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      log::error(kTarget, "measuring a download folder panicked");
    }
    // Comes before the post because `id` may refer into the device id that the post moves away.
    inputs.newest->answered(id, walk->generation);
    post.post(holvane_core::app::event::FolderMeasured{std::move(outcome), std::move(walk->device_id), walk->generation},
              std::move(walk->token));
  }
}

}  // namespace holvane_desktop::jobs
