// What one call of volume_of costs (a session's uploads make one or two a file), on a folder of a
// loop-mounted ext4 drive, with the volume sources a kernel before 6.8 gives (mount ids handed out
// again, as VolumeSources.unique_mount_ids=false has it on a newer kernel): with the kernel's disk
// sequence numbers (5.15 on) or without them (in place of /sys/dev/block a folder with the drive's
// uevent alone, which names its node, as sysfs has it before 5.15), each as
// root without udev (an empty folder of UUID links, the device readable) and with udev (a folder of
// a score of by-uuid links, one of them the drive's); and the machine as it is (its own sources).
//
//   bench_volume_of [--calls N] [--rounds N] [--baseline PROGRAM]...
//
// Needs root, mkfs.ext4, losetup and mount: the drive is mounted in a mount namespace of this
// program's own, which the measurements, each in a process of its own, share. Every --baseline
// (another build of this program, for example of an earlier commit) is measured too, alternating
// with this one in an order rotated from round to round, and the medians of the rounds are printed
// side by side with their ratios (this program's time over the baseline's: above 1 is dearer).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/folder.hpp"
#include "server/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace folder = holvane_server::folder;

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

// The volume sources of each measured case, by name.
struct Case {
  const char* name;
  bool numbered;   // the kernel's disk sequence numbers (else a sysfs of a kernel before 5.15)
  bool links;      // a folder of UUID links (else an empty one)
  bool as_it_is;   // the machine's own sources, nothing set
};
constexpr Case kCases[] = {
    {"before 6.8, as root without udev", true, false, false},
    {"before 6.8, with udev's links", true, true, false},
    {"before 5.15, as root without udev", false, false, false},
    {"before 5.15, with udev's links", false, true, false},
    {"this machine as it is", true, true, true},
};

struct Figures {
  double median_us = 0;
  double p90_us = 0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// `calls` calls of volume_of on the folder `target` (an O_PATH descriptor, as walk_dirs has one),
// after as many unmeasured ones; `work` holds the empty folder and the folder of links.
Figures measure(const Case& c, const fs::path& target, const fs::path& work, size_t calls) {
  if (!c.as_it_is) {
    folder::VolumeSources sources{.unique_mount_ids = false, .uuid_links = work / (c.links ? "by-uuid" : "empty")};
    if (!c.numbered) sources.disks = work / "unnumbered";
    folder::set_volume_sources_for_tests(std::move(sources));
  }
  const holvane_server::UniqueFd fd(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  check(static_cast<bool>(fd), "cannot open the drive's folder");
  std::vector<double> times;
  times.reserve(calls);
  for (size_t i = 0; i < 2 * calls; ++i) {
    const auto t0 = Clock::now();
    const auto id = folder::volume_of(fd.get());
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    check(id.has_value(), "volume_of failed");
    if (i >= calls) times.push_back(us);
  }
  return {quantile(times, 0.5), quantile(times, 0.9)};
}

// Runs `program --measure CASE TARGET WORK CALLS` and reads its figures.
Figures run_measure(const std::string& program, size_t c, const fs::path& target, const fs::path& work, size_t calls) {
  const std::string command = fmt::format("'{}' --measure {} '{}' '{}' {}", program, c, target.native(), work.native(), calls);
  FILE* pipe = ::popen(command.c_str(), "r");
  check(pipe != nullptr, "popen");
  Figures f;
  const int read = std::fscanf(pipe, "%lf %lf", &f.median_us, &f.p90_us);
  const int status = ::pclose(pipe);
  check(read == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "a measurement failed: " + command);
  return f;
}

std::string output_of(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  check(pipe != nullptr, "popen");
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  check(::pclose(pipe) == 0, "failed: " + command);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A loop-mounted ext4 drive with a folder on it, in this process's own mount namespace, and the
// folders of UUID links: udev's for the drive (named by its UUID, leading to its loop device)
// among links to a score of other devices, and an empty one.
class Drive {
 public:
  Drive() {
    check(::geteuid() == 0, "mounting the drive needs root");
    check(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
          "cannot make a mount namespace");
    char name[] = "/tmp/bench-volume.XXXXXX";
    check(::mkdtemp(name) != nullptr, "mkdtemp");
    work_ = name;
    const fs::path image = work_ / "drive.img";
    check(std::system(fmt::format("truncate -s 256M '{0}' && mkfs.ext4 -q -F '{0}'", image.native()).c_str()) == 0, "mkfs.ext4");
    device_ = output_of(fmt::format("losetup -f --show '{}'", image.native()));
    fs::create_directories(work_ / "mnt");
    check(std::system(fmt::format("mount '{}' '{}'", device_, (work_ / "mnt").native()).c_str()) == 0, "mount");
    mounted_ = true;
    fs::create_directories(folder());
    fs::create_directories(work_ / "empty");
    fs::create_directories(work_ / "by-uuid");
    for (int i = 0; i < 20; ++i) {
      fs::create_symlink(fmt::format("/dev/loop{}", i), work_ / "by-uuid" / fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i));
    }
    fs::create_symlink(device_, work_ / "by-uuid" / output_of("blkid -s UUID -o value " + device_));
    struct stat st {};
    check(::stat(device_.c_str(), &st) == 0, "stat " + device_);
    const std::string number = fmt::format("{}:{}", ::major(st.st_rdev), ::minor(st.st_rdev));
    fs::create_directories(work_ / "unnumbered" / number);
    check(std::system(fmt::format("grep -v '^DISKSEQ=' /sys/dev/block/{}/uevent > '{}'", number,
                                  (work_ / "unnumbered" / number / "uevent").native())
                          .c_str()) == 0,
          "cannot copy the drive's uevent");
  }
  ~Drive() {
    if (mounted_) ::umount2((work_ / "mnt").c_str(), MNT_DETACH);
    if (!device_.empty()) std::system(fmt::format("losetup -d '{}'", device_).c_str());
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  fs::path folder() const { return work_ / "mnt" / "Phone"; }
  const fs::path& work() const { return work_; }
  const std::string& device() const { return device_; }

 private:
  fs::path work_;
  std::string device_;
  bool mounted_ = false;
};

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 2000;
  size_t rounds = 5;
  std::vector<std::string> baselines;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--measure" && i + 4 < argc) {
      try {
        const size_t c = std::stoul(argv[i + 1]);
        check(c < std::size(kCases), "no such case");
        const Figures f = measure(kCases[c], argv[i + 2], argv[i + 3], std::stoul(argv[i + 4]));
        std::printf("%.3f %.3f\n", f.median_us, f.p90_us);
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_volume_of: %s\n", e.what());
        return 1;
      }
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::max<size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max<size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baselines.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--rounds N] [--baseline PROGRAM]...\n", argv[0]);
      return 2;
    }
  }
  try {
    std::vector<std::string> programs{fs::canonical("/proc/self/exe").native()};
    programs.insert(programs.end(), baselines.begin(), baselines.end());
    const Drive drive;
    std::printf("a folder of an ext4 drive on %s; %zu calls a measurement, %zu rounds\n", drive.device().c_str(), calls, rounds);
    std::printf("this: %s\n", programs[0].c_str());
    for (size_t b = 1; b < programs.size(); ++b) std::printf("baseline %zu: %s\n", b, programs[b].c_str());
    // [case][program] -> figures of every round
    std::vector<std::vector<std::vector<Figures>>> figures(std::size(kCases), std::vector<std::vector<Figures>>(programs.size()));
    for (size_t r = 0; r < rounds; ++r) {
      for (size_t c = 0; c < std::size(kCases); ++c) {
        std::printf("%s, round %zu:", kCases[c].name, r + 1);
        // Rotated, so that no program always runs first.
        for (size_t k = 0; k < programs.size(); ++k) {
          const size_t p = (r + k) % programs.size();
          const Figures f = run_measure(programs[p], c, drive.folder(), drive.work(), calls);
          figures[c][p].push_back(f);
          std::printf(" %s %.2f us (p90 %.2f);", p == 0 ? "this" : fmt::format("baseline {}", p).c_str(), f.median_us, f.p90_us);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    std::printf("\nmedian of the rounds' median call, in us (p90 in brackets)\n");
    std::printf("%-36s %18s", "", "this");
    for (size_t p = 1; p < programs.size(); ++p) std::printf(" | %15s %zu  ratio", "baseline", p);
    std::printf("\n");
    for (size_t c = 0; c < std::size(kCases); ++c) {
      const auto of = [&](size_t p, double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : figures[c][p]) v.push_back(f.*field);
        return median(v);
      };
      std::printf("%-36s %8.2f (%7.2f)", kCases[c].name, of(0, &Figures::median_us), of(0, &Figures::p90_us));
      for (size_t p = 1; p < programs.size(); ++p) {
        std::printf(" | %8.2f (%7.2f) %6.2fx", of(p, &Figures::median_us), of(p, &Figures::p90_us),
                    of(0, &Figures::median_us) / of(p, &Figures::median_us));
      }
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_volume_of: %s\n", e.what());
    return 1;
  }
  return 0;
}
