// A real temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Whether every user may pass through `dir` and each folder above it.
inline bool every_user_passes_through(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

class TempFolder {
 public:
  // Who reaches the folder: this user alone (mode 0700, in the temporary folder), or every user,
  // for what a test hands to another one such as nobody (mode 0755, in a folder every user may
  // pass through: the temporary folder, else /tmp or /var/tmp; a private TMPDIR, 0700 as
  // libpam-tmpdir makes /tmp/user/<uid>, is none). unreachable() says why not when there is none.
  enum class Reach { Owner, EveryUser };

  explicit TempFolder(Reach reach = Reach::Owner) {
    std::filesystem::path holder = std::filesystem::temp_directory_path();
    if (reach == Reach::EveryUser) {
      const std::filesystem::path candidates[] = {holder, "/tmp", "/var/tmp"};
      if (const auto* found = std::ranges::find_if(candidates, every_user_passes_through); found != std::end(candidates)) {
        holder = *found;
      } else {
        unreachable_ = "other users cannot pass through " + holder.native() + ", /tmp or /var/tmp";
      }
    }
    std::string pattern = (holder / "holvane-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    if (reach == Reach::EveryUser) ::chmod(path_.c_str(), 0755);
  }
  ~TempFolder() {
    std::error_code ec;
    // Tests may leave folders without write permission behind.
    using Walk = std::filesystem::recursive_directory_iterator;
    for (Walk it(path_, ec); !ec && it != Walk(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Why other users cannot reach a folder made for every user; empty when they can.
  const std::string& unreachable() const { return unreachable_; }

 private:
  std::filesystem::path path_;
  std::string unreachable_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace
