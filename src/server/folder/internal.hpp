// Shared pieces of the folder module's sources.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/io_error.hpp"
#include "server/folder.hpp"

namespace holvane_server::folder::detail {

inline constexpr std::string_view kTarget = "holvane_server::folder";

inline FolderIdentity identity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

inline WriteRefusal io_refusal(int err) { return {WriteRefusal::Io{holvane_base::IoError::from_errno(err)}}; }
inline WriteRefusal io_refusal(holvane_base::IoError error) { return {WriteRefusal::Io{std::move(error)}}; }

void run_check_hook(std::string_view point, std::string_view name);

}  // namespace holvane_server::folder::detail
