// SHA-256, HMAC-SHA-256 and secure random bytes (OpenSSL behind a plain interface).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace holvane_base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Incremental SHA-256 for streamed data. A moved-from object is a fresh one: it hashes from the
// empty input again, taking a new context when next used. Failures of the library throw.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> data);
  // Ends the hash; the object starts afresh afterwards.
  Sha256Digest finish();

 private:
  struct State;
  // The context, or null when none is held yet (after a move, or a failed restart).
  State& state();
  std::unique_ptr<State> state_;
};

// Fills `out` from the operating system's secure generator; throws when none is available.
void random_bytes(std::span<uint8_t> out);
// A random number from the same generator, for names that must not repeat.
uint64_t random_u64();

}  // namespace holvane_base
