// The harness's stdout: one compact JSON object per line, written whole and flushed, from any
// thread. Text that is not UTF-8 is written with replacement characters.
#pragma once

#include <nlohmann/json.hpp>

namespace holvane_harness {

using Line = nlohmann::ordered_json;

void print_line(const Line& line);

// {"event":"error","cmd":cmd,"message":message}
void print_error(std::string_view cmd, std::string_view message);
// {"event":"ok","cmd":cmd}
void print_ok(std::string_view cmd);

}  // namespace holvane_harness
