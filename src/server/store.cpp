#include "server/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/protocol/device.hpp"
#include "core/registry/device_id.hpp"
#include "server/fsutil.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::store {

using holvane_core::ports::StoreError;
using holvane_core::registry::DeviceRecord;
using holvane_core::registry::RegistrySnapshot;

// --- Writing ---------------------------------------------------------------------------------

namespace {

// Writes the members of one object at one indentation, a comma after all but the last.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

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
  if (markers) {
    top.key(kMarkersKey);
    out += "true";
  }
  out += "\n}";
  return out;
}

// --- Reading ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";
constexpr std::string_view kString = "a string";

struct Pos {
  size_t line;
  size_t column;
};

// A strict reader that fills the snapshot directly. Every failure records its message and the
// position where reading stopped; the first failure ends the read.
class Reader {
 public:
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

  bool fail_at(Pos at, std::string message) {
    if (message_.empty()) {
      message_ = std::move(message);
      at_ = at;
    }
    return false;
  }
  bool fail_here(std::string message) {
    if (at_end()) return fail_at(here(), "unexpected end of input");
    return fail_at(here(), std::move(message));
  }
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

  bool expect(char c, std::string_view message) {
    if (at_end() || peek() != static_cast<unsigned char>(c)) return fail_here(std::string(message));
    advance();
    return true;
  }

  bool enter() {
    if (++depth_ > kMaxNesting) return fail_here("objects and arrays nested too deeply");
    advance();
    return true;
  }

  bool read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end() || peek() != static_cast<unsigned char>(c)) return fail_here("invalid literal");
      advance();
    }
    return true;
  }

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
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    holvane_base::utf8::append(out, static_cast<char32_t>(unit));
    return true;
  }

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
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        const uint64_t digit = peek() - '0';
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
      if (at_end() || peek() != '"') return fail_here("expected a member name in quotation marks");
      if (!read_string(key)) return false;
      skip_ws();
      if (!expect(':', "expected `:` after a member name")) return false;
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
    const Pos start = here();
    Number n;
    if (!read_number(n)) return false;
    if (!n.integral) return fail_at(start, fmt::format("invalid type: a number with a fraction or exponent, expected {}", expected));
    if (n.negative && (n.value != 0 || n.overflow)) return fail_at(start, fmt::format("invalid value: a negative number, expected {}", expected));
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
    out = peek() == 't';
    return read_literal(out ? "true" : "false");
  }

  // Null means absent.
  bool is_null() {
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
      return skip_value();
    });
    if (!ok) return false;
    if (!has_version) return fail_after("missing field `version`");
    if (!has_devices) return fail_after("missing field `devices`");
    return true;
  }

  bool read_device(DeviceRecord& d) {
    if (next_kind() != Kind::Object) return fail_type("a device object");
    enum Field { Id, Name, Model, AndroidVersion, KindField, PairedAt, FingerprintField, LastSeen, Folder, FolderSize, ArchivedThrough, kFieldCount };
    static constexpr std::array<std::string_view, kFieldCount> kKeys = {
        "id",          "name",      "model",  "android_version", "kind",          "paired_at",
        "fingerprint", "last_seen", "folder", "folder_size",     "archived_through"};
    std::array<bool, kFieldCount> seen{};
    const bool ok = read_object([&](const std::string& key) {
      size_t field = 0;
      while (field < kFieldCount && kKeys[field] != key) ++field;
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
        default: return read_optional_text(d.archived_through);
      }
    });
    if (!ok) return false;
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

std::expected<RegistrySnapshot, std::string> read_snapshot(std::string_view bytes) {
  auto list = read_list(bytes);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->snapshot);
}

// --- The store -------------------------------------------------------------------------------

namespace {

namespace log = holvane_base::log;

constexpr std::string_view kTarget = "holvane_server::store";
constexpr std::string_view kRemovedInfix = ".removed-";
// One empty file per paired device, named by its id, in a folder beside the file; the folder's
// existence says that the markers are in force. It is filled under the staging name first.
constexpr const char* kMarkers = "paired";
constexpr const char* kMarkersStaging = "paired.tmp";
// The record in the marker folder: the ids, one a line, of every device that a list this version
// wrote, saying that it keeps the markers, held or replaced, and of every device marked then.
// Where the list does not say so (an older version saved it), a listed device without a marker is
// loaded only while the record stands and does not name it: a version that knows nothing of the
// markers paired it since. Its name is the marker of a device that no list holds, and sorts before
// every id, so that the versions that keep markers but know no record, which at each save and
// removal delete in order the markers of the devices they do not list, delete it before any
// marker; this version deletes it before a marker that it does not name.
constexpr const char* kRecord = "00000000000000000000000000000000";

using holvane_base::IoError;
using holvane_base::IoErrorKind;
using IdSet = std::set<std::string>;

StoreError io_error(std::filesystem::path path, IoError source) { return StoreError{StoreError::Io{std::move(path), std::move(source)}}; }
StoreError last_error_at(std::filesystem::path path) { return io_error(std::move(path), IoError::last_os_error()); }

IdSet ids_of(const RegistrySnapshot& snapshot) {
  IdSet ids;
  for (const DeviceRecord& d : snapshot.devices) ids.insert(d.id);
  return ids;
}

IdSet minus(const IdSet& a, const IdSet& b) {
  IdSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

IdSet both(const IdSet& a, const IdSet& b) {
  IdSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The folder of the stored file, opened for *at calls, and the file's own name.
struct Place {
  UniqueFd dir;
  std::filesystem::path dir_path;
  std::string name;
};

std::expected<Place, StoreError> place_of(const std::filesystem::path& path) {
  ParentAndName pn;
  if (!split_parent(path, pn)) return std::unexpected(io_error(path, IoError::from_errno(EINVAL)));
  UniqueFd dir = open_dir_path(pn.dir);
  if (!dir) return std::unexpected(last_error_at(pn.dir));
  return Place{std::move(dir), std::move(pn.dir), std::move(pn.name)};
}

std::string removal_name(const Place& place, std::string_view device_id) {
  return place.name + std::string(kRemovedInfix) + std::string(device_id);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every name in the folder `dir` stands for, but "." and "..".
std::expected<std::vector<std::string>, StoreError> names_in(int dir, const std::filesystem::path& dir_path) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> listing(fd < 0 ? nullptr : ::fdopendir(fd));
  if (!listing) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(io_error(dir_path, IoError::from_errno(err)));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(last_error_at(dir_path));
  return names;
}

// The device ids that follow `prefix` in the names of a folder; other names are not ours and are
// passed over.
std::expected<IdSet, StoreError> ids_in(int dir, const std::filesystem::path& dir_path, std::string_view prefix = {}) {
  auto names = names_in(dir, dir_path);
  if (!names) return std::unexpected(std::move(names.error()));
  IdSet ids;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view id = std::string_view(name).substr(prefix.size());
    if (holvane_core::registry::DeviceId::parse(id)) ids.emplace(id);
  }
  return ids;
}

// The ids of the devices whose removal is recorded beside the file by a link (as the versions
// before the markers did).
std::expected<IdSet, StoreError> recorded_removals(const Place& place) {
  return ids_in(place.dir.get(), place.dir_path, place.name + std::string(kRemovedInfix));
}

// After a save that took: the recorded removals are part of the file now. One that cannot be
// deleted names a device the file no longer holds, and ids are never given out again.
void clear_removals(const Place& place) {
  auto ids = recorded_removals(place);
  if (!ids) return;
  for (const std::string& id : *ids) {
    if (::unlinkat(place.dir.get(), removal_name(place, id).c_str(), 0) == 0 || errno == ENOENT) continue;
    const IoErrorKind kind = holvane_base::kind_from_errno(errno);
    log::debug(kTarget, "cannot delete a recorded removal", {{"device_id", id}, {"kind", holvane_base::kind_text(kind)}});
  }
}

// The marker folder, open for listing and syncing; without one (a data folder of an earlier
// version, or one whose markers could not be made yet) `dir` is not valid.
struct Markers {
  UniqueFd dir;
  std::filesystem::path path;

  bool present() const { return dir.valid(); }
};

std::expected<Markers, StoreError> open_markers(const Place& place, const char* name = kMarkers) {
  UniqueFd dir(retry_eintr([&] { return ::openat(place.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  const int err = errno;
  if (!dir && err != ENOENT) return std::unexpected(io_error(place.dir_path / name, IoError::from_errno(err)));
  return Markers{std::move(dir), place.dir_path / name};
}

std::expected<void, StoreError> sync(int dir, const std::filesystem::path& dir_path) {
  if (auto synced = fsutil::sync_folder(dir); !synced) return std::unexpected(io_error(dir_path, synced.error()));
  return {};
}

// The ids of the markers in the folder; the record is none.
std::expected<IdSet, StoreError> marked_in(const Markers& m) {
  auto ids = ids_in(m.dir.get(), m.path);
  if (ids) ids->erase(kRecord);
  return ids;
}

// The ids the record names; nothing when it is missing, cannot be read or is damaged, which leaves
// out every listed device without a marker.
std::optional<IdSet> read_record(const Markers& m) {
  const std::filesystem::path path = m.path / kRecord;
  auto read = fsutil::read_capped(path, kDevicesFileCap);
  if (!read || read->is_too_large()) {
    const std::string text = read ? "too large" : read.error().display();
    log::debug(kTarget, "cannot use the record of the listed devices", {{"error", log::ErrorText{text}}});
    return std::nullopt;
  }
  if (read->is_missing()) return std::nullopt;
  const auto& data = *read->bytes();
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  IdSet ids;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view id = text.substr(0, end);
    if (end == std::string_view::npos || !holvane_core::registry::DeviceId::parse(id)) {
      log::debug(kTarget, "cannot use the record of the listed devices", {{"error", log::ErrorText{"damaged"}}});
      return std::nullopt;
    }
    ids.emplace(id);
    text.remove_prefix(end + 1);
  }
  return ids;
}

// Adds `ids` to the record, which is written only when it gains one, or is missing or unusable.
// Only once a list that says it keeps the markers is or may be in place: the devices of a list
// that does not (their markers could not be made) stay loadable without one. A failure is only
// logged, as the record is deleted before the marker of a device it lacks.
void add_to_record(const Markers& m, const IdSet& ids) {
  auto named = read_record(m);
  if (named && std::ranges::includes(*named, ids)) return;
  IdSet all = named.value_or(IdSet{});
  all.insert(ids.begin(), ids.end());
  std::string bytes;
  for (const std::string& id : all) {
    bytes += id;
    bytes += '\n';
  }
  auto written = fsutil::write_atomically(m.path / kRecord, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
  if (!written) {
    const std::string text = written.error().display();
    log::debug(kTarget, "cannot write the record of the listed devices", {{"error", log::ErrorText{text}}});
  }
}

// Before the markers of `ids` are deleted: where one of them that is there is not named by the
// record, the record is deleted first and the folder synced, so that a standing record names every
// device whose marker this version deleted.
std::expected<void, StoreError> forget_record_unless_named(const Markers& m, const IdSet& ids) {
  struct stat st;
  if (::fstatat(m.dir.get(), kRecord, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  const std::optional<IdSet> named = read_record(m);
  const bool unnamed = std::ranges::any_of(ids, [&](const std::string& id) {
    if (named && named->contains(id)) return false;
    return ::fstatat(m.dir.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  });
  if (!unnamed) return {};
  if (::unlinkat(m.dir.get(), kRecord, 0) != 0 && errno != ENOENT) return std::unexpected(last_error_at(m.path / kRecord));
  return sync(m.dir.get(), m.path);
}

// Makes the markers of `ids` that are missing, then syncs the folder if it made one.
std::expected<void, StoreError> make_markers(const Markers& m, const IdSet& ids) {
  bool made = false;
  for (const std::string& id : ids) {
    UniqueFd marker(retry_eintr(
        [&] { return ::openat(m.dir.get(), id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (marker) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(last_error_at(m.path / id));
    }
  }
  if (made) return sync(m.dir.get(), m.path);
  return {};
}

// Deletes the markers of `ids` and syncs the folder, even when none was left to delete: an earlier
// sync of the deletion may have failed. The count deleted now. An unlink needs no free block on
// any file system, so this works on a full disk too.
std::expected<size_t, StoreError> drop_markers(const Markers& m, const IdSet& ids) {
  if (ids.empty()) return 0;
  if (auto forgotten = forget_record_unless_named(m, ids); !forgotten) return std::unexpected(std::move(forgotten.error()));
  size_t dropped = 0;
  for (const std::string& id : ids) {
    if (::unlinkat(m.dir.get(), id.c_str(), 0) == 0) {
      ++dropped;
    } else if (errno != ENOENT) {
      return std::unexpected(last_error_at(m.path / id));
    }
  }
  if (auto synced = sync(m.dir.get(), m.path); !synced) return std::unexpected(std::move(synced.error()));
  return dropped;
}

// Gives each of `ids` its marker before a list that says it keeps them replaces one that does not.
// A marker folder that such a list left behind gets the missing markers. Without one, the markers
// are made under the staging name, which is synced and then renamed into place before the data
// folder is synced, so that a crash at any point leaves either no marker folder or a whole one.
// `markers` is the marker folder afterwards; whether every one of `ids` has its marker there. The
// failure that kept them from it is only logged.
std::expected<bool, StoreError> put_markers_in_force(const Place& place, Markers& markers, const IdSet& ids) {
  const std::filesystem::path staging = place.dir_path / kMarkersStaging;
  auto made = [&]() -> std::expected<void, StoreError> {
    if (markers.present()) return make_markers(markers, ids);
    // A staging folder of an interrupted attempt holds markers only.
    auto stale = open_markers(place, kMarkersStaging);
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (stale->present()) {
      auto names = names_in(stale->dir.get(), staging);
      if (!names) return std::unexpected(std::move(names.error()));
      for (const std::string& name : *names) ::unlinkat(stale->dir.get(), name.c_str(), 0);
      if (::unlinkat(place.dir.get(), kMarkersStaging, AT_REMOVEDIR) != 0) return std::unexpected(last_error_at(staging));
    }
    if (::mkdirat(place.dir.get(), kMarkersStaging, 0700) != 0) return std::unexpected(last_error_at(staging));
    auto staged = open_markers(place, kMarkersStaging);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (!staged->present()) return std::unexpected(last_error_at(staging));
    if (auto marked = make_markers(*staged, ids); !marked) return marked;
    // Nothing stands at the marker folder's name: it was looked for under the same writer.
    if (::renameat(place.dir.get(), kMarkersStaging, place.dir.get(), kMarkers) != 0) {
      return std::unexpected(last_error_at(place.dir_path / kMarkers));
    }
    return sync(place.dir.get(), place.dir_path);
  }();
  if (!made) {
    const std::string text = made.error().display();
    log::debug(kTarget, "cannot make the markers of the paired devices yet", {{"error", log::ErrorText{text}}});
  }
  if (!markers.present()) {
    auto opened = open_markers(place);
    if (!opened) return std::unexpected(std::move(opened.error()));
    markers = std::move(*opened);
  }
  return made.has_value() && markers.present();
}

// The list the file holds, unchecked; nothing when it is missing.
std::expected<std::optional<StoredList>, StoreError> read_file(const std::filesystem::path& path) {
  auto read = fsutil::read_capped(path, kDevicesFileCap);
  if (!read) return std::unexpected(io_error(path, std::move(read.error())));
  if (read->is_missing()) return std::optional<StoredList>{};
  if (read->is_too_large()) {
    return std::unexpected(StoreError{StoreError::Damaged{path, fmt::format("larger than {} MiB", kDevicesFileCap >> 20)}});
  }
  const auto& data = *read->bytes();
  auto list = read_list(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!list) return std::unexpected(StoreError{StoreError::Damaged{path, std::move(list.error())}});
  return std::optional<StoredList>(std::move(*list));
}

// Whether the markers alone decide which listed devices are loaded: the marker folder is there and
// the list on disk, if any, says that it keeps them.
bool markers_decide(const Markers& markers, const std::optional<StoredList>& stored) {
  return markers.present() && (!stored || stored->markers);
}

// Links the file under the removal name of each of `ids`, then syncs the folder, even when every
// link was there already: an earlier sync of them may have failed. The count linked now. For a
// folder without markers.
std::expected<size_t, StoreError> link_removals(const Place& place, const IdSet& ids) {
  if (ids.empty()) return 0;
  size_t linked = 0;
  for (const std::string& id : ids) {
    const std::string name = removal_name(place, id);
    if (::linkat(place.dir.get(), place.name.c_str(), place.dir.get(), name.c_str(), 0) == 0) {
      ++linked;
    } else if (errno != EEXIST) {
      return std::unexpected(last_error_at(place.dir_path / name));
    }
  }
  if (auto synced = sync(place.dir.get(), place.dir_path); !synced) return std::unexpected(std::move(synced.error()));
  return linked;
}

// Writes the list of `listed` devices, then brings the markers in line with it: a device gets its
// marker only once the list that holds it is in place, so that one whose save failed, or may have
// failed, is never loaded. `in_force` (the ids the next load would give, when known) follows.
std::optional<StoreError> write_list(const std::filesystem::path& path, const RegistrySnapshot& snapshot,
                                     const IdSet& listed, std::optional<IdSet>& in_force) {
  auto place = place_of(path);
  if (!place) return std::move(place.error());
  auto markers = open_markers(*place);
  if (!markers) return std::move(markers.error());
  auto stored = read_file(path);
  if (!stored && !std::holds_alternative<StoreError::Damaged>(stored.error().value)) return std::move(stored.error());
  // Without a list nothing is in force; a damaged one cannot tell its rule.
  bool decided = stored && markers_decide(*markers, *stored);
  const std::optional<IdSet> before = stored && !*stored ? std::optional<IdSet>(IdSet{}) : in_force;
  // Where the markers do not decide yet, the devices in force before this save get theirs first,
  // while there is room for them; the list says it keeps the markers only once they all have one.
  bool keeps = decided;
  if (!decided && before) {
    auto put = put_markers_in_force(*place, *markers, *before);
    if (!put) return std::move(put.error());
    keeps = *put;
    decided = keeps && stored && markers_decide(*markers, *stored);
  }

  const std::string bytes = write_snapshot(snapshot, keeps);
  auto written = fsutil::write_atomically(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
  // The record gains the devices of both lists, and any marked, once the new list may be in place.
  const auto record = [&](const IdSet& marked) {
    IdSet ids = listed;
    if (stored && *stored) ids.merge(ids_of((*stored)->snapshot));
    ids.insert(marked.begin(), marked.end());
    add_to_record(*markers, ids);
  };
  if (!written) {
    if (written.error().may_be_in_place) {
      if (keeps) {
        if (auto marked = marked_in(*markers); marked) record(*marked);
      }
      // Either list may be the one on disk. Whichever it is, the next load gives only the devices
      // both hold: one that only the new list holds has no marker, and one that only the old list
      // holds loses its marker, or, where the old list's markers do not decide, either gets a
      // removal link.
      if (decided) {
        if (auto marked = marked_in(*markers); marked) {
          if (auto dropped = drop_markers(*markers, minus(*marked, listed)); dropped) in_force = both(*marked, listed);
        }
      } else if (before) {
        IdSet differ = minus(*before, listed);
        differ.merge(minus(listed, *before));
        if (auto linked = link_removals(*place, differ); linked) in_force = both(*before, listed);
      }
    }
    return io_error(std::move(written.error().path), std::move(written.error().source));
  }

  clear_removals(*place);
  in_force = listed;
  if (!markers->present()) {
    auto put = put_markers_in_force(*place, *markers, listed);
    if (!put || !markers->present()) return std::nullopt;  // the list alone is in force
  }
  auto marked = marked_in(*markers);
  if (!marked) {
    in_force.reset();
    return std::move(marked.error());
  }
  auto made = make_markers(*markers, minus(listed, *marked));
  if (keeps) record(*marked);
  if (!made) {
    // The devices the list gained are not in force without their markers.
    if (keeps) in_force = both(listed, *marked);
    return std::move(made.error());
  }
  // Markers of devices the list no longer holds name ids that are never given out again.
  if (auto dropped = drop_markers(*markers, minus(*marked, listed)); !dropped) {
    const std::string text = dropped.error().display();
    log::debug(kTarget, "cannot delete the marker of a device that is no longer paired", {{"error", log::ErrorText{text}}});
  }
  return std::nullopt;
}

}  // namespace

// At most one write at a time, and at most one batch waiting: the newest snapshot handed in since
// the current write began, whose savers all share its outcome.
struct JsonFileStore::Writer {
  struct Batch {
    RegistrySnapshot snapshot;
    IdSet ids;
    bool done = false;
    std::optional<StoreError> error;
  };

  std::mutex mutex;
  std::condition_variable settled;
  bool writing = false;
  std::shared_ptr<Batch> pending;
  // The ids of the devices that the next load would give, as far as this store knows: those it
  // loaded or last saved, less the removals recorded since. Nothing until it loaded or saved.
  std::optional<IdSet> in_force;
};

JsonFileStore::JsonFileStore(std::filesystem::path path)
    : path_(std::move(path)), writer_(std::make_shared<Writer>()) {}

std::expected<std::optional<RegistrySnapshot>, StoreError> JsonFileStore::load() const {
  auto stored = read_file(path_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<RegistrySnapshot> snapshot;
  if (*stored) snapshot = std::move((*stored)->snapshot);
  const auto remember = [&] {
    std::lock_guard lock(writer_->mutex);
    writer_->in_force = snapshot ? ids_of(*snapshot) : IdSet{};
  };
  if (!snapshot) {
    remember();
    return snapshot;
  }
  if (auto checked = holvane_core::registry::DeviceRegistry::from_snapshot(*snapshot); !checked) {
    return std::unexpected(StoreError{StoreError::Damaged{path_, checked.error().display()}});
  }
  auto place = place_of(path_);
  if (!place) return std::unexpected(std::move(place.error()));
  auto removed = recorded_removals(*place);
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto markers = open_markers(*place);
  if (!markers) return std::unexpected(std::move(markers.error()));
  std::optional<IdSet> marked;
  if (markers->present()) {
    auto ids = marked_in(*markers);
    if (!ids) return std::unexpected(std::move(ids.error()));
    marked = std::move(*ids);
  }
  const auto lacks_marker = [&](const DeviceRecord& d) { return marked && !marked->contains(d.id); };
  // Where the list does not say it keeps the markers, only a standing record tells a device that an
  // older version paired since (loaded) from one whose marker was deleted (left out).
  std::optional<IdSet> record;
  if (!markers_decide(*markers, *stored) && std::ranges::any_of(snapshot->devices, lacks_marker)) {
    record = read_record(*markers);
  }
  IdSet unmarked;
  IdSet paired_since;
  std::erase_if(snapshot->devices, [&](const DeviceRecord& d) {
    if (removed->contains(d.id)) {
      log::info(kTarget, "left out a device whose removal is recorded beside the stored devices", {{"device_id", d.id}});
      return true;
    }
    if (!lacks_marker(d)) return false;
    if (record && !record->contains(d.id)) {
      paired_since.insert(d.id);
      return false;
    }
    unmarked.insert(d.id);
    return true;
  });
  if (!unmarked.empty()) {
    const std::string ids = fmt::format("{}", fmt::join(unmarked, ", "));
    log::warn(kTarget, "left out stored devices that have no marker of a paired device",
              {{"count", unmarked.size()}, {"device_ids", log::DisplayText{ids}}});
  }
  if (!paired_since.empty()) {
    const std::string ids = fmt::format("{}", fmt::join(paired_since, ", "));
    log::info(kTarget, "loaded stored devices without a marker from a list that an older version wrote",
              {{"count", paired_since.size()}, {"device_ids", log::DisplayText{ids}}});
  }
  remember();
  return snapshot;
}

std::expected<void, StoreError> JsonFileStore::save(const RegistrySnapshot& snapshot) const {
  RegistrySnapshot copy = snapshot;
  IdSet ids = ids_of(snapshot);
  Writer& w = *writer_;
  std::unique_lock lock(w.mutex);
  if (!w.pending) w.pending = std::make_shared<Writer::Batch>();
  w.pending->snapshot = std::move(copy);
  w.pending->ids = std::move(ids);
  const std::shared_ptr<Writer::Batch> mine = w.pending;
  while (!mine->done) {
    if (w.writing) {
      w.settled.wait(lock);
      continue;
    }
    // Nobody has taken this batch, so this thread writes it, holding the latest snapshot handed in.
    w.writing = true;
    const std::shared_ptr<Writer::Batch> batch = std::move(w.pending);
    std::optional<IdSet> in_force = w.in_force;
    lock.unlock();
    std::optional<StoreError> error;
    std::exception_ptr panic;
    try {
      error = write_list(path_, batch->snapshot, batch->ids, in_force);
    } catch (...) {
      // The others waiting on this batch learn of a failure; the panic goes on in this thread.
      panic = std::current_exception();
      error = io_error(path_, IoError::of_kind(IoErrorKind::Other));
      in_force.reset();
    }
    lock.lock();
    w.writing = false;
    w.in_force = std::move(in_force);
    batch->done = true;
    batch->error = std::move(error);
    w.settled.notify_all();
    if (panic) std::rethrow_exception(panic);
  }
  if (mine->error) return std::unexpected(*mine->error);
  return {};
}

std::expected<size_t, StoreError> JsonFileStore::record_removals(const RegistrySnapshot& kept) const {
  Writer& w = *writer_;
  std::unique_lock lock(w.mutex);
  w.settled.wait(lock, [&] { return !w.writing; });

  auto place = place_of(path_);
  if (!place) return std::unexpected(std::move(place.error()));
  auto markers = open_markers(*place);
  if (!markers) return std::unexpected(std::move(markers.error()));
  auto stored = read_file(path_);
  // The removed devices: those in force, those the stored list holds, and with markers those
  // that have one, less the kept ones.
  IdSet removed = w.in_force.value_or(IdSet{});
  if (stored && *stored) removed.merge(ids_of((*stored)->snapshot));
  const IdSet kept_ids = ids_of(kept);
  const auto settle = [&](std::expected<size_t, StoreError> recorded) {
    if (recorded && w.in_force) w.in_force = both(*w.in_force, kept_ids);
    return recorded;
  };
  if (markers->present()) {
    auto marked = marked_in(*markers);
    if (!marked) return std::unexpected(std::move(marked.error()));
    removed.merge(std::move(*marked));
    auto dropped = drop_markers(*markers, minus(removed, kept_ids));
    if (!dropped || !stored || markers_decide(*markers, *stored)) return settle(std::move(dropped));
  } else if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Without a stored list nothing is loaded, so nothing needs recording.
  if (!*stored) return 0;
  // The list's own markers do not decide: a link records the removal.
  return settle(link_removals(*place, minus(removed, kept_ids)));
}

}  // namespace holvane_server::store
