// An open-addressing hash table keyed by text views, for the per-entry look-ups of large manifests:
// one flat array, no node per key. Keys are compared either exactly or with ASCII letters folded
// to lower case. The table stores views only: the caller keeps the bytes of every key alive and in
// place for the table's lifetime.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace holvane_core::text {

// Each byte 'A'..'Z' of the word made lower case; every other byte, non-ASCII ones included, kept.
inline uint64_t fold_ascii_word(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t low = x & kLow7;
  const uint64_t above_z = low + 0x2525252525252525ull;  // high bit set where the byte > 'Z'
  const uint64_t from_a = low + 0x3F3F3F3F3F3F3F3Full;   // high bit set where the byte >= 'A'
  const uint64_t upper = ~x & (from_a ^ above_z) & kHigh;
  return x | (upper >> 2);
}

// Whether any byte of the word is '"', '\\', below 0x20 or above 0x7F.
inline bool has_json_special(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh))) != 0;
}

inline bool is_ascii(std::string_view s) {
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

// The word of up to 8 bytes at `p` (missing bytes zero), folded when asked.
template <bool Fold>
uint64_t load_word(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n < 8 ? n : 8);
  if constexpr (Fold) w = fold_ascii_word(w);
  return w;
}

inline uint64_t mix_word(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// Four independent lanes over 32-byte blocks, so that long keys do not wait on one chain of
// multiplications.
template <bool Fold>
uint64_t hash_text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t a = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull), b = 0x243F6A8885A308D3ull, c = 0x13198A2E03707344ull,
           d = 0xA4093822299F31D0ull;
  for (; n >= 32; p += 32, n -= 32) {
    a = mix_word(a, load_word<Fold>(p, 8));
    b = mix_word(b, load_word<Fold>(p + 8, 8));
    c = mix_word(c, load_word<Fold>(p + 16, 8));
    d = mix_word(d, load_word<Fold>(p + 24, 8));
  }
  for (; n > 0; p += 8, n -= n < 8 ? n : 8) a = mix_word(a, load_word<Fold>(p, n));
  uint64_t h = a ^ std::rotl(b, 17) ^ std::rotl(c, 31) ^ std::rotl(d, 47);
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}

template <bool Fold>
bool equal_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if constexpr (!Fold) {
    return a == b;
  } else {
    for (size_t i = 0; i < a.size(); i += 8) {
      if (load_word<true>(a.data() + i, a.size() - i) != load_word<true>(b.data() + i, b.size() - i)) return false;
    }
    return true;
  }
}

// The value type of a table used as a set.
struct NoValue {};

template <typename Value, bool Fold>
class TextTable {
 public:
  explicit TextTable(size_t expected = 0) { rehash(expected); }

  // The value of `key`, inserting `value` when the key is new; the flag tells whether it was.
  // The pointer stays valid until the next insertion.
  std::pair<Value*, bool> try_emplace(std::string_view key, Value value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size());
    const uint64_t h = hash_text<Fold>(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == nullptr) {
        s.key = key.data() == nullptr ? "" : key.data();
        s.size = key.size();
        s.tag = static_cast<uint32_t>(h >> 32);
        s.value = std::move(value);
        ++size_;
        return {&s.value, true};
      }
      if (s.tag == static_cast<uint32_t>(h >> 32) && equal_text<Fold>(std::string_view(s.key, s.size), key)) return {&s.value, false};
    }
  }

  Value* find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

  const Value* find(std::string_view key) const {
    const uint64_t h = hash_text<Fold>(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == nullptr) return nullptr;
      if (s.tag == static_cast<uint32_t>(h >> 32) && equal_text<Fold>(std::string_view(s.key, s.size), key)) return &s.value;
    }
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return size_; }

 private:
  struct Slot {
    const char* key = nullptr;  // null marks a free slot
    uint32_t size = 0;
    uint32_t tag = 0;  // the hash's high half, checked before the bytes
    [[no_unique_address]] Value value{};
  };

  // Room for at least `expected` keys at a load of one half.
  void rehash(size_t expected) {
    const size_t want = std::bit_ceil(std::max<size_t>(16, expected * 2));
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(want));
    mask_ = want - 1;
    for (Slot& s : old) {
      if (s.key == nullptr) continue;
      const uint64_t h = hash_text<Fold>(std::string_view(s.key, s.size));
      size_t i = h & mask_;
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace holvane_core::text
