// The identifier of a paired device: exactly 32 lowercase hexadecimal characters, compared and
// hashed as text. Only `parse` makes one, so every DeviceId in memory is well formed.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace holvane_core::registry {

class DeviceId {
 public:
  static constexpr size_t kLength = 32;

  // The id for this text, or nothing unless it is 32 characters of 0-9 and a-f.
  static std::optional<DeviceId> parse(std::string_view text);

  const std::string& str() const { return text_; }

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend std::strong_ordering operator<=>(const DeviceId&, const DeviceId&) = default;

 private:
  explicit DeviceId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace holvane_core::registry

template <>
struct std::hash<holvane_core::registry::DeviceId> {
  size_t operator()(const holvane_core::registry::DeviceId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
