// What a phone sends to pair and what it gets back, and the cleaning of the texts a phone
// supplies. Pure checks only: the token is compared with the current one by the pairing flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol.hpp"
#include "core/registry/device_id.hpp"

namespace holvane_core::protocol::device {

enum class DeviceKind : uint8_t { Phone = 0, Tablet = 1 };

// "phone" or "tablet".
std::string_view kind_text(DeviceKind kind);
// Exactly "phone" or "tablet"; any other text gives nothing.
std::optional<DeviceKind> kind_from_text(std::string_view text);

inline constexpr size_t kNameLimit = 64;
inline constexpr size_t kModelLimit = 64;
inline constexpr size_t kAndroidVersionLimit = 16;

// Characters refused in stored texts and folder paths: controls, format characters other than
// U+200C and U+200D, line and paragraph separators.
bool is_hidden(char32_t c);

// Whether the character shows as something: neither white space nor a blank filler.
bool is_visible(char32_t c);

// The text without white space at both ends, when it then has 1 to `limit` characters, no hidden
// character and at least one visible one; otherwise `key`. Ill-formed UTF-8 is refused too.
std::expected<std::string, std::string_view> clean_text(std::string_view key, std::string_view text, size_t limit);

// This computer's name as phones are told it, from the kernel's node name: the part before the
// first dot without hidden characters, backslashes made hyphens, trimmed and cut to 56 bytes;
// "Holvane" when nothing visible is left.
std::string desktop_name(std::string_view host_name);

struct ValidPairRequest {
  std::string name;
  std::string model;
  std::string android_version;
  TokenBytes token;
  DeviceKind kind;

  friend bool operator==(const ValidPairRequest&, const ValidPairRequest&) = default;
};

// A phone's pair request as read from its JSON body.
struct PairRequest {
  std::string token;  // unpadded base64url of 6 bytes
  std::string name;
  std::string model;
  std::string android_version;
  DeviceKind kind = DeviceKind::Phone;

  // The cleaned request, or the key of the first bad field: "token", "name", "model" or
  // "android_version", checked in that order.
  std::expected<ValidPairRequest, std::string_view> validate() const;

  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

// The answer to one pair request; the alternative index is the outcome's number.
struct PairOutcome {
  struct Accepted {
    registry::DeviceId device_id;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct InvalidToken {
    friend bool operator==(const InvalidToken&, const InvalidToken&) = default;
  };
  struct TooManyDevices {
    friend bool operator==(const TooManyDevices&, const TooManyDevices&) = default;
  };
  struct Denied {
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::variant<Accepted, InvalidToken, TooManyDevices, Denied, Unavailable> value;

  friend bool operator==(const PairOutcome&, const PairOutcome&) = default;
};

// The reply to an accepted request: the device's id and this computer's name.
struct PairResponse {
  registry::DeviceId device_id;
  std::string name;

  friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

}  // namespace holvane_core::protocol::device
