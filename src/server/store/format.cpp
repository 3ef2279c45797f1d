/*
 * Turns a registry snapshot into the JSON text of the device file and back. write_snapshot builds
 * the text with one ObjectWriter per object; read_list runs a Reader, a recursive descent over the
 * bytes that keeps one position and goes forward only. Each reading method returns false on
 * failure after recording a message, and Reader::read turns the first such message into an error
 * with line and column. Unknown members are checked for syntax and dropped, while repeated or
 * missing known ones fail. read_list_file adds the size limit and tells a missing file from a
 * damaged one.
 */
#include "server/store/format.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/protocol/device.hpp"
#include "server/fsutil.hpp"
#include "server/store/internal.hpp"

namespace holvane_server::store {

using holvane_core::ports::StoreError;
using holvane_core::registry::DeviceRecord;
using holvane_core::registry::RegistrySnapshot;

// --- Writing ---------------------------------------------------------------------------------

namespace {

// Writes the members of one object at one indentation, a comma after all but the last.
class ObjectWriter {
 public:
  // Keeps a reference to `out` and a view of `indent`, so both must outlive the writer. An object
  // needs a writer of its own, since the writer remembers whether a member came before.
  ObjectWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  // Puts the comma in front of a member, once an earlier one exists, so nobody needs to know which
  // is last. The value must follow directly: string and number add it themselves, and
  // write_snapshot does so for the array and the marker flag.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '\n';
    out_ += indent_;
    holvane_base::json::append_quoted(out_, name);
    out_ += ": ";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    holvane_base::json::append_quoted(out_, value);
  }
  void number(std::string_view name, uint64_t value) {
    key(name);
    out_ += fmt::format("{}", value);
  }

 private:
  std::string& out_;
  std::string_view indent_;
  bool first_ = true;
};

// The seven members up to the fingerprint are written unconditionally because read_device refuses
// a device without them. An optional one that is unset is left out, not written as null.
void append_device(std::string& out, const DeviceRecord& d) {
  out += "    {";
  ObjectWriter w(out, "      ");
  w.string("id", d.id);
  w.string("name", d.name);
  w.string("model", d.model);
  w.string("android_version", d.android_version);
  w.string("kind", holvane_core::protocol::device::kind_text(d.kind));
  w.number("paired_at", d.paired_at);
  w.string("fingerprint", d.fingerprint);
  if (d.last_seen) w.number("last_seen", *d.last_seen);
  if (d.folder) w.string("folder", *d.folder);
  if (d.folder_size) w.number("folder_size", *d.folder_size);
  if (d.archived_through) w.string("archived_through", *d.archived_through);
  out += "\n    }";
}

}  // namespace

std::string write_snapshot(const RegistrySnapshot& snapshot, bool markers) {
  std::string out = "{";
  ObjectWriter top(out, "  ");
  top.number("version", snapshot.version);
  top.key("devices");
  // An empty list is written as "[]" on one line; otherwise each device starts on a new line and
  // the closing bracket goes back to the members' indentation.
  if (snapshot.devices.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < snapshot.devices.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      append_device(out, snapshot.devices[i]);
    }
    out += "\n  ]";
  }
  // The key is written only when true; without it the reader leaves StoredList's flag as it was
  // constructed.
  if (markers) {
    top.key(kMarkersKey);
    out += "true";
  }
  out += "\n}";
  return out;
}

// --- Reading ---------------------------------------------------------------------------------

namespace {

// These complete messages such as "invalid type: a string, expected an unsigned 32-bit integer".
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";
constexpr std::string_view kString = "a string";

// Lines count from 1. Columns count bytes, not characters, and column 0 means that nothing of the
// line has been read.
struct Pos {
  size_t line;
  size_t column;
};

// A strict reader that fills the snapshot directly. Every failure records its message and the
// position where reading stopped; the first failure ends the read.
class Reader {
 public:
  // Holds only a view, so the bytes must outlive the reader. The position and the failure are kept
  // in it, so one reader serves one read.
  explicit Reader(std::string_view in) : in_(in) {}

  std::expected<StoredList, std::string> read() {
    StoredList list;
    if (!skip_ws_then_value() || !read_top(list)) return std::unexpected(failure());
    skip_ws();
    if (!at_end()) {
      fail_here("trailing characters after the JSON value");
      return std::unexpected(failure());
    }
    return list;
  }

 private:
  // --- positions and failures ---

  bool at_end() const { return pos_ >= in_.size(); }
  // The cast keeps bytes from 0x80 up positive, which the range tests in read_string depend on.
  // There is no bounds check: callers test at_end first.
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void advance() {
    if (in_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  // The position of the next byte, or the end of the input.
  Pos here() const { return at_end() ? Pos{line_, column_} : Pos{line_, column_ + 1}; }
  // The position of the last byte read.
  Pos after() const { return Pos{line_, column_}; }

  // An empty message_ stands for "no failure yet", so later failures on the way out cannot hide
  // the first. The result is false each time, which lets callers fail and return in one statement.
  bool fail_at(Pos at, std::string message) {
    if (message_.empty()) {
      message_ = std::move(message);
      at_ = at;
    }
    return false;
  }
  // At the end of the input the given message is replaced, which is why callers that have just
  // tested at_end pass an empty one.
  bool fail_here(std::string message) {
    if (at_end()) return fail_at(here(), "unexpected end of input");
    return fail_at(here(), std::move(message));
  }
  // For text that was read whole and then found wrong, such as an unknown device kind: the
  // position is its last byte, not the one that follows.
  bool fail_after(std::string message) { return fail_at(after(), std::move(message)); }

  std::string failure() const { return fmt::format("{} at line {} column {}", message_, at_.line, at_.column); }

  // --- syntax ---

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  bool skip_ws_then_value() {
    skip_ws();
    if (at_end()) return fail_here("");
    return true;
  }

  enum class Kind { Object, Array, String, Number, Boolean, Null, Invalid };

  // Judges by the first byte alone and needs one to be there. A "t" already means a boolean;
  // whether the word is really "true" is left to read_literal.
  Kind next_kind() const {
    switch (peek()) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't':
      case 'f': return Kind::Boolean;
      case 'n': return Kind::Null;
      default: return (peek() == '-' || (peek() >= '0' && peek() <= '9')) ? Kind::Number : Kind::Invalid;
    }
  }

  static std::string_view kind_name(Kind kind) {
    switch (kind) {
      case Kind::Object: return "an object";
      case Kind::Array: return "an array";
      case Kind::String: return "a string";
      case Kind::Number: return "a number";
      case Kind::Boolean: return "a boolean";
      case Kind::Null: return "null";
      default: return "an invalid value";
    }
  }

  // At the first byte of a value of the wrong kind.
  bool fail_type(std::string_view expected) {
    const Kind kind = next_kind();
    if (kind == Kind::Invalid) return fail_here("expected a JSON value");
    return fail_here(fmt::format("invalid type: {}, expected {}", kind_name(kind), expected));
  }

  // On a mismatch nothing is consumed, so the position reported is that of the unexpected byte.
  bool expect(char c, std::string_view message) {
    if (at_end() || peek() != static_cast<unsigned char>(c)) return fail_here(std::string(message));
    advance();
    return true;
  }

  // The limit bounds the recursion of skip_value as well as the file's own levels: the top object
  // is depth 1, the device array 2 and a device 3. Both kinds of container count down again when
  // they close; a failed read ends everything, so it need not.
  bool enter() {
    if (++depth_ > kMaxNesting) return fail_here("objects and arrays nested too deeply");
    advance();
    return true;
  }

  // Checks just the word itself. In "truex" the "x" is caught by the caller, which wants a comma
  // or a closing bracket there.
  bool read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end() || peek() != static_cast<unsigned char>(c)) return fail_here("invalid literal");
      advance();
    }
    return true;
  }

  // Takes exactly four digits of either case: "00e9" gives 14 after the third and 14 * 16 + 9 =
  // 233 after the fourth.
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("");
      const unsigned char c = peek();
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail_here("invalid \\u escape in string");
      }
      out = out * 16 + digit;
      advance();
    }
    return true;
  }

  // At the opening quotation mark.
  bool read_string(std::string& out) {
    // read_object passes the same key string for each member, so the old name has to go first.
    out.clear();
    advance();
    for (;;) {
      if (at_end()) return fail_here("");
      const unsigned char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (c < 0x20) return fail_here("control character in string");
      if (c == '\\') {
        advance();
        if (!read_escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      // decode moves `next` and not pos_, so the sequence can be copied whole before advance goes
      // over it byte by byte to keep the column right.
      size_t next = pos_;
      const auto decoded = holvane_base::utf8::decode(in_, next);
      if (!decoded) return fail_here("invalid UTF-8 in string");
      out.append(in_.substr(pos_, next - pos_));
      while (pos_ < next) advance();
    }
  }

  bool read_escape(std::string& out) {
    if (at_end()) return fail_here("");
    const unsigned char c = peek();
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail_here("invalid escape in string");
    }
    advance();
    if (plain != 0) {
      out += plain;
      return true;
    }
    uint32_t unit;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_after("lone surrogate in \\u escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low;
      if (!expect('\\', "lone surrogate in \\u escape") || !expect('u', "lone surrogate in \\u escape") ||
          !read_hex4(low)) {
        return false;
      }
      if (low < 0xDC00 || low > 0xDFFF) return fail_after("lone surrogate in \\u escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    holvane_base::utf8::append(out, static_cast<char32_t>(unit));
    return true;
  }

  // The sign is kept apart from the value, and the value covers only the digits before a fraction
  // or exponent. It means nothing once `overflow` is set.
  struct Number {
    bool negative = false;
    bool integral = true;
    bool overflow = false;
    uint64_t value = 0;
  };

  bool read_digits() {
    if (at_end() || peek() < '0' || peek() > '9') return fail_here("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    return true;
  }

  // Reads one number by the JSON grammar, keeping the value of an integer.
  bool read_number(Number& n) {
    if (peek() == '-') {
      n.negative = true;
      advance();
    }
    if (at_end()) return fail_here("");
    // A leading zero stands alone: of "012" only the 0 is read, and the caller then fails on the
    // 1.
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        const uint64_t digit = peek() - '0';
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a 5 still fits and gives the 64-bit maximum, while a 6 sets the overflow. The digits are
        // consumed all the same, as a number that is skipped may be of any size.
        if (n.value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
          n.overflow = true;
        } else {
          n.value = n.value * 10 + digit;
        }
        advance();
      }
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      // The fraction and exponent are checked for form only; read_unsigned refuses the number by
      // this flag.
      n.integral = false;
      advance();
      if (!read_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      n.integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!read_digits()) return false;
    }
    return true;
  }

  // Any JSON value, read and thrown away.
  bool skip_value() {
    // Unknown members still have to be well-formed JSON, and they count towards the nesting limit
    // because the recursion goes through read_object and read_array.
    switch (next_kind()) {
      case Kind::Object:
        return read_object([this](const std::string&) { return skip_value(); });
      case Kind::Array:
        return read_array([this] { return skip_value(); });
      case Kind::String: {
        std::string ignored;
        return read_string(ignored);
      }
      case Kind::Number: {
        Number ignored;
        return read_number(ignored);
      }
      case Kind::Boolean: return read_literal(peek() == 't' ? "true" : "false");
      case Kind::Null: return read_literal("null");
      default: return fail_here("expected a JSON value");
    }
  }

  // At "{": calls `member(key)` with the reader at the start of each member's value.
  template <typename F>
  bool read_object(F&& member) {
    if (!enter()) return false;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      // Also reached after a comma, so a trailing one as in {"a":1,} fails here.
      if (at_end() || peek() != '"') return fail_here("expected a member name in quotation marks");
      if (!read_string(key)) return false;
      skip_ws();
      if (!expect(':', "expected `:` after a member name")) return false;
      // The callback must consume exactly one value, because the next byte is taken for a comma or
      // the closing brace.
      if (!skip_ws_then_value() || !member(key)) return false;
      skip_ws();
      if (at_end()) return fail_here("");
      if (peek() == '}') {
        advance();
        --depth_;
        return true;
      }
      if (!expect(',', "expected `,` or `}` after a member")) return false;
      skip_ws();
    }
  }

  // At "[": calls `element()` with the reader at the start of each element.
  template <typename F>
  bool read_array(F&& element) {
    if (!enter()) return false;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      --depth_;
      return true;
    }
    for (;;) {
      // A trailing comma as in [1,] lets the element reader meet the "]", which it refuses as no
      // JSON value.
      if (!skip_ws_then_value() || !element()) return false;
      skip_ws();
      if (at_end()) return fail_here("");
      if (peek() == ']') {
        advance();
        --depth_;
        return true;
      }
      if (!expect(',', "expected `,` or `]` after an element")) return false;
    }
  }

  // --- typed values ---

  bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
    if (next_kind() != Kind::Number) return fail_type(expected);
    // Remembered before the digits are consumed, so that the failures below point at the number's
    // first byte and not past its end.
    const Pos start = here();
    Number n;
    if (!read_number(n)) return false;
    // Judged by how the number is written: 1.0 and 1e3 are refused though they are whole. -0
    // passes as 0, and -5 does not.
    if (!n.integral) return fail_at(start, fmt::format("invalid type: a number with a fraction or exponent, expected {}", expected));
    if (n.negative && (n.value != 0 || n.overflow)) return fail_at(start, fmt::format("invalid value: a negative number, expected {}", expected));
    // For the version, 4294967295 is accepted and 4294967296 is out of range. `out` is set only
    // after all the checks.
    if (n.overflow || n.value > max) return fail_at(start, fmt::format("number out of range, expected {}", expected));
    out = n.value;
    return true;
  }

  bool read_text(std::string& out) {
    if (next_kind() != Kind::String) return fail_type(kString);
    return read_string(out);
  }

  bool read_boolean(bool& out) {
    if (next_kind() != Kind::Boolean) return fail_type("a boolean");
    // Set from the first letter before the word is checked; if the word is wrong the whole read
    // fails and the list is dropped.
    out = peek() == 't';
    return read_literal(out ? "true" : "false");
  }

  // Null means absent.
  bool is_null() {
    // Only looks, without consuming: the callers read the word through read_literal, which also
    // catches a misspelt one. `out` then keeps its unset state.
    if (next_kind() != Kind::Null) return false;
    return true;
  }

  bool read_optional_unsigned(std::optional<uint64_t>& out) {
    if (is_null()) return read_literal("null");
    uint64_t value;
    if (!read_unsigned(std::numeric_limits<uint64_t>::max(), kU64, value)) return false;
    out = value;
    return true;
  }

  bool read_optional_text(std::optional<std::string>& out) {
    if (is_null()) return read_literal("null");
    std::string value;
    if (!read_text(value)) return false;
    out = std::move(value);
    return true;
  }

  // --- the file's records ---

  // Marks a member as seen; a second occurrence fails just after its name.
  bool first_time(bool& seen, std::string_view key) {
    if (seen) return fail_after(fmt::format("duplicate field `{}`", key));
    seen = true;
    return true;
  }

  bool read_top(StoredList& list) {
    if (next_kind() != Kind::Object) return fail_type("an object");
    RegistrySnapshot& snapshot = list.snapshot;
    bool has_version = false;
    bool has_devices = false;
    bool has_markers = false;
    const bool ok = read_object([&](const std::string& key) {
      if (key == "version") {
        uint64_t version;
        if (!first_time(has_version, key) || !read_unsigned(std::numeric_limits<uint32_t>::max(), kU32, version)) {
          return false;
        }
        // Loses nothing, as read_unsigned was given the 32-bit maximum.
        snapshot.version = static_cast<uint32_t>(version);
        return true;
      }
      if (key == "devices") {
        if (!first_time(has_devices, key)) return false;
        if (next_kind() != Kind::Array) return fail_type("an array of devices");
        return read_array([&] {
          DeviceRecord record;
          if (!read_device(record)) return false;
          snapshot.devices.push_back(std::move(record));
          return true;
        });
      }
      if (key == kMarkersKey) return first_time(has_markers, key) && read_boolean(list.markers);
      // What is skipped here is not kept in the snapshot, so writing the snapshot again leaves it
      // out.
      return skip_value();
    });
    if (!ok) return false;
    // Tested only once the object is closed, since members may come in any order; the position is
    // therefore its closing brace.
    if (!has_version) return fail_after("missing field `version`");
    if (!has_devices) return fail_after("missing field `devices`");
    return true;
  }

  bool read_device(DeviceRecord& d) {
    if (next_kind() != Kind::Object) return fail_type("a device object");
    // The order carries meaning twice: each value is the index of its name in kKeys, and the
    // required fields come first, up to FingerprintField. A new optional field belongs after that
    // one, in both lists.
    enum Field { Id, Name, Model, AndroidVersion, KindField, PairedAt, FingerprintField, LastSeen, Folder, FolderSize, ArchivedThrough, kFieldCount };
    static constexpr std::array<std::string_view, kFieldCount> kKeys = {
        "id",          "name",      "model",  "android_version", "kind",          "paired_at",
        "fingerprint", "last_seen", "folder", "folder_size",     "archived_through"};
    std::array<bool, kFieldCount> seen{};
    const bool ok = read_object([&](const std::string& key) {
      size_t field = 0;
      while (field < kFieldCount && kKeys[field] != key) ++field;
      // No name matched, so the member is unknown; this test must come before `field` is used as
      // an index into `seen`.
      if (field == kFieldCount) return skip_value();
      if (!first_time(seen[field], kKeys[field])) return false;
      switch (field) {
        case Id: return read_text(d.id);
        case Name: return read_text(d.name);
        case Model: return read_text(d.model);
        case AndroidVersion: return read_text(d.android_version);
        case KindField: {
          std::string text;
          if (!read_text(text)) return false;
          const auto kind = holvane_core::protocol::device::kind_from_text(text);
          if (!kind) return fail_after("invalid device kind, expected \"phone\" or \"tablet\"");
          d.kind = *kind;
          return true;
        }
        case PairedAt: return read_unsigned(std::numeric_limits<uint64_t>::max(), kU64, d.paired_at);
        case FingerprintField: return read_text(d.fingerprint);
        case LastSeen: return read_optional_unsigned(d.last_seen);
        case Folder: return read_optional_text(d.folder);
        case FolderSize: return read_optional_unsigned(d.folder_size);
        // Only ArchivedThrough is left for this case; another field added without a case of its
        // own would end up here.
        default: return read_optional_text(d.archived_through);
      }
    });
    if (!ok) return false;
    // Walks the required fields in order, so the first one missing is the one reported. The
    // optional ones after them may be absent.
    for (size_t field = 0; field <= FingerprintField; ++field) {
      if (!seen[field]) return fail_after(fmt::format("missing field `{}`", kKeys[field]));
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;
  int depth_ = 0;
  std::string message_;
  Pos at_{1, 0};
};

}  // namespace

std::expected<StoredList, std::string> read_list(std::string_view bytes) { return Reader(bytes).read(); }

// For callers that need just the devices and version: whether the list says it keeps markers is
// dropped.
std::expected<RegistrySnapshot, std::string> read_snapshot(std::string_view bytes) {
  auto list = read_list(bytes);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->snapshot);
}

namespace detail {

// Has three outcomes: an empty optional for a missing file, the list, or an error. A file that
// could not be read is an I/O error, whereas one that was read but is too large or does not parse
// is Damaged.
std::expected<std::optional<StoredList>, StoreError> read_list_file(const std::filesystem::path& path) {
  auto read = fsutil::read_capped(path, kDevicesFileCap);
  if (!read) return std::unexpected(io_error(path, std::move(read.error())));
  if (read->is_missing()) return std::optional<StoredList>{};
  if (read->is_too_large()) {
    // The shift by 20 divides by 1048576, turning the limit from bytes into whole MiB for the
    // message.
    return std::unexpected(StoreError{StoreError::Damaged{path, fmt::format("larger than {} MiB", kDevicesFileCap >> 20)}});
  }
  const auto& data = *read->bytes();
  auto list = read_list(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!list) return std::unexpected(StoreError{StoreError::Damaged{path, std::move(list.error())}});
  return std::optional<StoredList>(std::move(*list));
}

}  // namespace detail

}  // namespace holvane_server::store
