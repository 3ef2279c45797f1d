// UTF-8 validation, decoding and lossy conversion. Lossy decoding replaces each maximal
// subpart of an ill-formed sequence with one U+FFFD (the Unicode "maximal subpart" practice).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace holvane_base::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes one scalar value at `pos`. On success returns it and advances `pos`; on an ill-formed
// sequence returns nothing and advances `pos` past its maximal subpart (at least one byte).
std::optional<char32_t> decode(std::string_view s, size_t& pos);

bool is_valid(std::string_view s);
std::string from_lossy(std::string_view s);
void append(std::string& out, char32_t c);
std::string encode(char32_t c);
// Number of scalar values in valid UTF-8 text.
size_t char_count(std::string_view s);
// Whether `pos` is a character boundary of valid text `s` (0 and s.size() are).
inline bool is_boundary(std::string_view s, size_t pos) {
  return pos == 0 || pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Iterates the scalar values of valid UTF-8 text.
class Chars {
 public:
  explicit Chars(std::string_view s) : s_(s) {}
  // A temporary string would die before the loop over it runs.
  template <typename T>
    requires std::is_same_v<T, std::string>
  explicit Chars(T&&) = delete;
  struct iterator {
    std::string_view s;
    size_t pos;
    size_t next;
    char32_t cur;
    char32_t operator*() const { return cur; }
    size_t offset() const { return pos; }
    iterator& operator++() {
      pos = next;
      load();
      return *this;
    }
    bool operator==(const iterator& o) const { return pos == o.pos; }
    void load() {
      if (pos >= s.size()) {
        pos = s.size();
        return;
      }
      next = pos;
      cur = decode(s, next).value_or(kReplacement);
    }
  };
  iterator begin() const {
    iterator it{s_, 0, 0, 0};
    it.load();
    return it;
  }
  iterator end() const { return iterator{s_, s_.size(), s_.size(), 0}; }

 private:
  std::string_view s_;
};

}  // namespace holvane_base::utf8
