// Archive periods: the label of a local calendar month ("YYYY-MM") or of a local five-minute slot
// ("YYYY-MM-DDTHH:MM"). Labels of one form sort in time order as plain text. Pure.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace holvane_core::archive {

// The byte `AppCore::archive_mode` holds; this program runs with Months.
enum class ArchiveMode : uint8_t { Off = 0, Months = 1, FiveMinuteSlots = 2 };

class ArchivePeriod {
 public:
  // A month label of 7 characters or a slot label of 16 (day valid in its month, minute a
  // multiple of 5); nothing for any other text.
  static std::optional<ArchivePeriod> parse(std::string_view text);

  const std::string& label() const { return label_; }

  friend bool operator==(const ArchivePeriod&, const ArchivePeriod&) = default;
  friend std::strong_ordering operator<=>(const ArchivePeriod&, const ArchivePeriod&) = default;

 private:
  explicit ArchivePeriod(std::string label) : label_(std::move(label)) {}
  friend std::optional<ArchivePeriod> slot_label(int64_t slot);

  std::string label_;
};

// The label of five-minute slot `slot` counted from the Unix epoch in local time; nothing when
// its year lies outside 0 to 9999.
std::optional<ArchivePeriod> slot_label(int64_t slot);

// The folder beside `folder` that holds its archives: its name (invalid UTF-8 replaced, cut to
// 246 bytes on a character boundary) followed by " archives". Nothing for the root or a path
// that does not end in a plain name.
std::optional<std::filesystem::path> archives_folder(const std::filesystem::path& folder);

}  // namespace holvane_core::archive
