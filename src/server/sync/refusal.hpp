// The short reason codes that log lines give for refused folder writes and walks.
#pragma once

#include <string>

#include "server/folder.hpp"

namespace holvane_server::sync {

// The short reason code of a refusal ("unsafe_path", "io:permission denied", ...).
std::string refusal_reason(const folder::WriteRefusal& refusal);

}  // namespace holvane_server::sync
