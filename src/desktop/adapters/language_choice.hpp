// The chosen UI language, kept as "language.json" in the data folder while an explicit language
// is chosen; following the system language is the absence of the file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/i18n/lang.hpp"

namespace holvane_desktop::adapters::language_choice {

inline constexpr std::string_view kFileName = "language.json";

// The stored language, or nothing; every unusable file is one WARN line. Never changes the file.
std::optional<holvane_core::i18n::Lang> load(const std::filesystem::path& data_dir);

// Writes the file (mode 0600, atomically) for a language; removes it for following the system.
std::expected<void, holvane_base::IoError> store(const std::filesystem::path& data_dir, std::optional<holvane_core::i18n::Lang> choice);

// The file's exact bytes for `language`.
std::string content(holvane_core::i18n::Lang language);

// The first 64 characters of `value`, escaped as a debug string.
std::string debug_value(std::string_view value);

}  // namespace holvane_desktop::adapters::language_choice
