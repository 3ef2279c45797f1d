// The JSON forms of the sync messages. Requests are read through a SAX handler so that duplicate
// members, floats, wrong types and surplus elements are refused while the body streams by, and
// no document tree is built for a manifest of up to 32 MiB.
#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/encoding.hpp"
#include "core/protocol/sync.hpp"

namespace holvane_core::protocol::sync {

namespace {

using Json = nlohmann::json;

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

  Manifest manifest;
  CommitRequest commit;
  size_t entry_count = 0;

  // --- SAX interface ---
  bool null() { return scalar_only_skipped(); }
  bool binary(Json::binary_t&) { return false; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool boolean(bool v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::AcceptsDeferred: manifest.accepts_deferred = v; return consumed();
      default: return false;
    }
  }

  // Only negative integers arrive here (and "-0").
  bool number_integer(Json::number_integer_t v) {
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

  bool number_unsigned(Json::number_unsigned_t v) {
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
  bool number_float(Json::number_float_t, const std::string&) { return scalar_only_skipped(); }

  // The lexer has checked the text: escapes resolved, valid UTF-8.
  bool string(std::string& v) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Slot::Skip: return consumed();
      case Slot::Path: entry_.path = std::move(v); return consumed();
      case Slot::Sha256: entry_.sha256 = std::move(v); return consumed();
      case Slot::Session: commit.session = std::move(v); return consumed();
      default: return false;
    }
  }

  bool start_object(size_t) { return start(true); }
  bool start_array(size_t) { return start(false); }

  bool key(std::string& name) {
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

bool read(std::string_view body, Reader& reader) {
  // The parser would skip a byte order mark and take a NUL byte for the end of the input. JSON
  // allows neither: only white space may surround the value, and a string holds no raw NUL.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return false;
  return Json::sax_parse(body.data(), body.data() + body.size(), &reader, nlohmann::json::input_format_t::json, true, false);
}

bool is_lower_hex_sha256(std::string_view s) { return s.size() == 64 && holvane_base::is_lower_hex(s); }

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
  if (!read(body, reader)) return std::unexpected(kInvalid);
  if (reader.entry_count > kMaxManifestEntries) return std::unexpected(kTooLarge);
  Manifest& m = reader.manifest;
  for (const ManifestEntry& e : m.files) {
    if (!is_lower_hex_sha256(e.sha256)) return std::unexpected(kInvalid);
  }
  std::unordered_set<std::string_view> paths;
  paths.reserve(m.files.size());
  for (const ManifestEntry& e : m.files) {
    if (!paths.insert(e.path).second) return std::unexpected(kInvalid);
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
