// The JSON forms of the sync messages. Requests are read by a strict JSON tokenizer that feeds a
// record reader event by event, so that duplicate members, floats, wrong types and surplus
// elements are refused while the body streams by, and no document tree is built for a manifest of
// up to 32 MiB. Strings without escapes reach the reader as views of the body.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "base/utf8.hpp"
#include "core/protocol/sync.hpp"
#include "core/text_table.hpp"

namespace holvane_core::protocol::sync {

namespace {

constexpr WireError kInvalid{WireError::Kind::InvalidRequest};
constexpr WireError kTooLarge{WireError::Kind::TooLarge};

enum class Message : uint8_t { Manifest, Commit };

// What the next JSON value must be.
enum class Slot : uint8_t {
  None,
  Invalid,  // nothing may come here: a surplus element or a second top-level value
  Skip,     // the value of an unknown member, any valid JSON
  ManifestRecord,
  Files,
  Remaining,
  AcceptsDeferred,
  Entry,
  Path,
  Size,
  Mtime,
  Sha256,
  CommitRecord,
  Session,
};

enum class Frame : uint8_t { ManifestObject, ManifestArray, FileList, EntryObject, EntryArray, CommitObject, CommitArray };

struct Level {
  Frame frame;
  uint8_t seen = 0;  // members given so far, one bit each (object form)
  uint8_t pos = 0;   // elements given so far (positional form)
  Slot pending = Slot::None;
};

// Members of each record in declared order, which is also the positional order.
constexpr Slot kManifestMembers[] = {Slot::Files, Slot::Remaining, Slot::AcceptsDeferred};
constexpr Slot kEntryMembers[] = {Slot::Path, Slot::Size, Slot::Mtime, Slot::Sha256};
constexpr Slot kCommitMembers[] = {Slot::Session};

// Required members: as a mask of member bits (object form) and as a leading count (positional).
constexpr uint8_t kManifestRequiredBits = 0b1;  // files
constexpr uint8_t kEntryRequiredBits = 0b1111;  // all four
constexpr uint8_t kCommitRequiredBits = 0b1;    // session
constexpr uint8_t kManifestRequiredCount = 1;
constexpr uint8_t kEntryRequiredCount = 4;
constexpr uint8_t kCommitRequiredCount = 1;

template <size_t N>
uint8_t bit_of(const Slot (&members)[N], Slot s) {
  for (size_t i = 0; i < N; ++i) {
    if (members[i] == s) return static_cast<uint8_t>(1u << i);
  }
  return 0;
}

class Reader {
 public:
  explicit Reader(Message message) : message_(message) { stack_.reserve(4); }

  // Room for the entries that a body of `bytes` can hold: an entry takes more than 72 bytes.
  void expect_body(size_t bytes) { manifest.files.reserve(std::min(bytes / 72, kMaxManifestEntries)); }

  Manifest manifest;
  CommitRequest commit;
  size_t entry_count = 0;

  // --- events of the tokenizer ---
  bool null() { return scalar_only_skipped(); }

  bool boolean(bool v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::AcceptsDeferred: manifest.accepts_deferred = v; return consumed();
      default: return false;
    }
  }

  // Only negative integers arrive here (and "-0").
  bool number_integer(int64_t v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::Mtime: entry_.mtime = v; return consumed();
      case Slot::Size:
        if (v < 0) return false;
        entry_.size = static_cast<uint64_t>(v);
        return consumed();
      case Slot::Remaining:
        if (v < 0) return false;
        manifest.remaining = static_cast<uint64_t>(v);
        return consumed();
      default: return false;
    }
  }

  bool number_unsigned(uint64_t v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::Size: entry_.size = v; return consumed();
      case Slot::Remaining: manifest.remaining = v; return consumed();
      case Slot::Mtime:
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        entry_.mtime = static_cast<int64_t>(v);
        return consumed();
      default: return false;
    }
  }

  // A fraction or an exponent is never an integer, even when the value is whole; integers out of
  // the 64-bit ranges arrive here as well.
  bool number_float() { return scalar_only_skipped(); }

  // The tokenizer has checked the text: escapes resolved, valid UTF-8.
  bool string(std::string_view v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::Path: entry_.path.assign(v); return consumed();
      case Slot::Sha256: entry_.sha256.assign(v); return consumed();
      case Slot::Session: commit.session.assign(v); return consumed();
      default: return false;
    }
  }

  bool start_object() { return start(true); }
  bool start_array() { return start(false); }

  bool key(std::string_view name) {
    if (skip_depth_ > 0) return true;
    Level& top = stack_.back();
    Slot member = Slot::Skip;
    uint8_t bit = 0;
    switch (top.frame) {
      case Frame::ManifestObject:
        member = name == "files" ? Slot::Files : name == "remaining" ? Slot::Remaining : name == "accepts_deferred" ? Slot::AcceptsDeferred : Slot::Skip;
        bit = bit_of(kManifestMembers, member);
        break;
      case Frame::EntryObject:
        member = name == "path" ? Slot::Path : name == "size" ? Slot::Size : name == "mtime" ? Slot::Mtime : name == "sha256" ? Slot::Sha256 : Slot::Skip;
        bit = bit_of(kEntryMembers, member);
        break;
      case Frame::CommitObject:
        member = name == "session" ? Slot::Session : Slot::Skip;
        bit = bit_of(kCommitMembers, member);
        break;
      default: return false;
    }
    if ((top.seen & bit) != 0) return false;
    top.seen |= bit;
    top.pending = member;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return --skip_depth_ > 0 || consumed();
    const Level top = stack_.back();
    stack_.pop_back();
    switch (top.frame) {
      case Frame::ManifestObject: return (top.seen & kManifestRequiredBits) == kManifestRequiredBits && consumed();
      case Frame::EntryObject: return (top.seen & kEntryRequiredBits) == kEntryRequiredBits && entry_done();
      case Frame::CommitObject: return (top.seen & kCommitRequiredBits) == kCommitRequiredBits && consumed();
      default: return false;
    }
  }

  bool end_array() {
    if (skip_depth_ > 0) return --skip_depth_ > 0 || consumed();
    const Level top = stack_.back();
    stack_.pop_back();
    switch (top.frame) {
      case Frame::ManifestArray: return top.pos >= kManifestRequiredCount && consumed();
      case Frame::FileList: return consumed();
      case Frame::EntryArray: return top.pos >= kEntryRequiredCount && entry_done();
      case Frame::CommitArray: return top.pos >= kCommitRequiredCount && consumed();
      default: return false;
    }
  }

 private:
  Slot expected() const {
    if (stack_.empty()) {
      if (done_) return Slot::Invalid;
      return message_ == Message::Manifest ? Slot::ManifestRecord : Slot::CommitRecord;
    }
    const Level& top = stack_.back();
    switch (top.frame) {
      case Frame::ManifestObject:
      case Frame::EntryObject:
      case Frame::CommitObject:
        return top.pending;
      case Frame::ManifestArray: return top.pos < std::size(kManifestMembers) ? kManifestMembers[top.pos] : Slot::Invalid;
      case Frame::EntryArray: return top.pos < std::size(kEntryMembers) ? kEntryMembers[top.pos] : Slot::Invalid;
      case Frame::CommitArray: return top.pos < std::size(kCommitMembers) ? kCommitMembers[top.pos] : Slot::Invalid;
      case Frame::FileList: return Slot::Entry;
    }
    return Slot::Invalid;
  }

  bool start(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (expected()) {
      case Slot::Skip: skip_depth_ = 1; return true;
      case Slot::ManifestRecord: stack_.push_back({object ? Frame::ManifestObject : Frame::ManifestArray}); return true;
      case Slot::CommitRecord: stack_.push_back({object ? Frame::CommitObject : Frame::CommitArray}); return true;
      case Slot::Files:
        if (object) return false;
        stack_.push_back({Frame::FileList});
        return true;
      case Slot::Entry:
        entry_ = ManifestEntry{};
        stack_.push_back({object ? Frame::EntryObject : Frame::EntryArray});
        return true;
      default: return false;
    }
  }

  bool scalar_only_skipped() {
    if (skip_depth_ > 0) return true;
    return expected() == Slot::Skip && consumed();
  }

  // Records one complete value in the enclosing record.
  bool consumed() {
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    Level& top = stack_.back();
    top.pending = Slot::None;
    if (top.frame == Frame::ManifestArray || top.frame == Frame::EntryArray || top.frame == Frame::CommitArray) ++top.pos;
    return true;
  }

  // Entries beyond the limit are still read and checked, but not kept: the count decides later.
  bool entry_done() {
    if (++entry_count <= kMaxManifestEntries) manifest.files.push_back(std::move(entry_));
    return consumed();
  }

  Message message_;
  std::vector<Level> stack_;
  size_t skip_depth_ = 0;
  bool done_ = false;
  ManifestEntry entry_;
};

// Strict JSON (RFC 8259) over the whole body, one event per value for the reader. Nesting is
// tracked in a byte stack, not by recursion, so a deeply nested skipped member costs no stack.
class Tokenizer {
 public:
  Tokenizer(std::string_view body, Reader& reader) : p_(body.data()), end_(body.data() + body.size()), reader_(reader) {}

  bool run() {
    std::string open;  // '{' or '[' per enclosing container
    skip_space();
  value:
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        if (!reader_.start_object()) return false;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          if (!reader_.end_object()) return false;
          goto after_value;
        }
        open.push_back('{');
        goto member;
      case '[':
        ++p_;
        if (!reader_.start_array()) return false;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          if (!reader_.end_array()) return false;
          goto after_value;
        }
        open.push_back('[');
        skip_space();
        goto value;
      case '"': {
        std::string_view text;
        if (!string(text) || !reader_.string(text)) return false;
        goto after_value;
      }
      case 't':
        if (!literal("true") || !reader_.boolean(true)) return false;
        goto after_value;
      case 'f':
        if (!literal("false") || !reader_.boolean(false)) return false;
        goto after_value;
      case 'n':
        if (!literal("null") || !reader_.null()) return false;
        goto after_value;
      default:
        if (!number()) return false;
        goto after_value;
    }
  member:
    if (p_ == end_ || *p_ != '"') return false;
    {
      std::string_view name;
      if (!string(name) || !reader_.key(name)) return false;
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    goto value;
  after_value:
    skip_space();
    if (open.empty()) return p_ == end_;
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      skip_space();
      if (open.back() == '{') goto member;
      goto value;
    }
    if (*p_ != (open.back() == '{' ? '}' : ']')) return false;
    ++p_;
    if (!(open.back() == '{' ? reader_.end_object() : reader_.end_array())) return false;
    open.pop_back();
    goto after_value;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?. A number with a fraction or an exponent, and an
  // integer outside the 64-bit ranges, is a float whatever its size: no member takes one, so its
  // value is never needed, and an unknown member skips it like any other value.
  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    uint64_t value = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const auto d = static_cast<uint64_t>(*p_ - '0');
        overflow |= value > (std::numeric_limits<uint64_t>::max() - d) / 10;
        value = value * 10 + d;
      }
    }
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      fraction = true;
    }
    if (fraction || overflow) return reader_.number_float();
    if (!negative) return reader_.number_unsigned(value);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (value > kMinMagnitude) return reader_.number_float();
    return reader_.number_integer(value == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value));
  }

  // One or more digits at p_.
  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // The length of the valid UTF-8 sequence of two to four bytes at p_, or 0.
  size_t multibyte_length() const {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(p_[i]); };
    const size_t left = static_cast<size_t>(end_ - p_);
    const unsigned char b = at(0);
    const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return i < left && at(i) >= lo && at(i) <= hi; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Four hexadecimal digits at p_, either case.
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const uint32_t d = is_digit(c) ? static_cast<uint32_t>(c - '0')
                         : (c >= 'a' && c <= 'f') ? static_cast<uint32_t>(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? static_cast<uint32_t>(c - 'A' + 10)
                                                  : 16;
      if (d == 16) return false;
      out = out * 16 + d;
    }
    return true;
  }

  // A string at p_ (its opening quote). `text` views the body when the string has no escape,
  // else the decoded copy in scratch_, valid until the next string.
  bool string(std::string_view& text) {
    const char* start = ++p_;
    const char* run = start;  // the bytes from here on are not yet in scratch_
    bool escaped = false;
    while (true) {
      // Plain ASCII runs, the common case, eight bytes at a time.
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (text::has_json_special(w)) break;
        p_ += 8;
      }
      while (p_ != end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') break;
      if (b < 0x20) return false;
      if (b >= 0x80) {
        const size_t n = multibyte_length();
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // A backslash: from here on the text is decoded into scratch_.
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(run, p_);
      if (!escape()) return false;
      run = p_;
    }
    if (escaped) scratch_.append(run, p_);
    text = escaped ? std::string_view(scratch_) : std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // One escape at p_ (its backslash), decoded onto scratch_. A \u escape of a surrogate must be
  // a high one followed by an escaped low one.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    holvane_base::utf8::append(scratch_, static_cast<char32_t>(cp));
    return true;
  }

  const char* p_;
  const char* end_;
  Reader& reader_;
  std::string scratch_;
};

bool read(std::string_view body, Reader& reader) {
  // A byte order mark is no white space, and a raw NUL byte belongs nowhere in JSON.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return false;
  return Tokenizer(body, reader).run();
}

bool is_lower_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  bool ok = true;
  for (const char c : s) ok &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  return ok;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(s, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

}  // namespace

std::expected<Manifest, WireError> read_manifest(std::string_view body) {
  Reader reader(Message::Manifest);
  reader.expect_body(body.size());
  if (!read(body, reader)) return std::unexpected(kInvalid);
  if (reader.entry_count > kMaxManifestEntries) return std::unexpected(kTooLarge);
  Manifest& m = reader.manifest;
  for (const ManifestEntry& e : m.files) {
    if (!is_lower_hex_sha256(e.sha256)) return std::unexpected(kInvalid);
  }
  text::TextTable<text::NoValue, false> paths(m.files.size());
  for (const ManifestEntry& e : m.files) {
    if (!paths.try_emplace(e.path, {}).second) return std::unexpected(kInvalid);
  }
  return std::move(m);
}

std::expected<CommitRequest, WireError> read_commit(std::string_view body) {
  Reader reader(Message::Commit);
  if (!read(body, reader)) return std::unexpected(kInvalid);
  return std::move(reader.commit);
}

std::string write_reply(const ManifestReply& reply) {
  std::string out;
  out.reserve(128);
  out.append(R"({"session":)");
  append_string(out, reply.session);
  out.append(R"(,"needed":[)");
  for (size_t i = 0; i < reply.needed.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(R"({"path":)");
    append_string(out, reply.needed[i].path);
    fmt::format_to(std::back_inserter(out), R"(,"offset":{}}})", reply.needed[i].offset);
  }
  out.append(R"(],"refused":[)");
  for (size_t i = 0; i < reply.refused.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(R"({"path":)");
    append_string(out, reply.refused[i].path);
    out.append(R"(,"reason":)");
    append_string(out, reply.refused[i].reason);
    out.push_back('}');
  }
  out.push_back(']');
  if (!reply.deferred.empty()) {
    out.append(R"(,"deferred":[)");
    for (size_t i = 0; i < reply.deferred.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_string(out, reply.deferred[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace holvane_core::protocol::sync
