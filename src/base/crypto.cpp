/*
 * Wraps OpenSSL's digest, HMAC and random generator so that callers see only spans, arrays and
 * exceptions. The streaming hash keeps its context behind a pointer that may be null, and reaches
 * it through state(), which makes one when needed. Each finish restarts that context, so one
 * object can hash many inputs in turn.
 */
#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace holvane_base {

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest out;
  unsigned int len = 0;
  // An empty span may carry a null pointer, which OpenSSL's HMAC calls can take as no key given; a
  // real address with length 0 keeps it an empty key.
  static const uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return out;
}

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // Owned from its creation, so a failed initialisation frees it too.
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  State() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is unavailable");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, because unique_ptr must be able to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::State& Sha256::state() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

void Sha256::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(state().ctx.get(), data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  const bool ended = EVP_DigestFinal_ex(state().ctx.get(), out.data(), &len) == 1;
  // A context that cannot restart is dropped; the next use takes a new one.
  if (EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) state_.reset();
  // Thrown only after the restart above, so a failed finish leaves no half-used context behind.
  if (!ended || len != out.size()) throw std::runtime_error("SHA-256 failed");
  return out;
}

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no secure random numbers");
}

uint64_t random_u64() {
  std::array<uint8_t, 8> bytes{};
  random_bytes(bytes);
  uint64_t value = 0;
  // The first byte drawn ends up highest: 01 02 ... 08 gives 0x0102030405060708.
  for (const uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace holvane_base
