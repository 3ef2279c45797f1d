// Where the program keeps its state: the data folder, chosen once per run, created and made private.
#pragma once

#include <expected>
#include <filesystem>

#include "base/io_error.hpp"

namespace holvane_desktop::adapters::paths {

// The folder "data" beside the executable when "portable.flag" sits there; otherwise "holvane" in
// XDG_DATA_HOME (when absolute) or in ~/.local/share.
std::expected<std::filesystem::path, holvane_base::IoError> data_dir();

// Creates the folder and its missing parents with mode 0700, each flushed into the folder that
// holds it, as is each level that was there already where this user may write in its holder (an
// earlier run may have been cut short before that flush); refuses one owned by another user,
// and takes group and other access away (a failure of that is only logged). These checks are made
// on the folder that links on the way lead to, and its path without links is given back: the file
// index is opened without following a link anywhere in its path.
std::expected<std::filesystem::path, holvane_base::IoError> secure_data_dir(const std::filesystem::path& dir);

}  // namespace holvane_desktop::adapters::paths
