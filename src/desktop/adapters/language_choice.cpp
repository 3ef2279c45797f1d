/*
 * Stores the chosen language as a one-line JSON object and reads it back through a small SAX
 * reader. load() fetches the bytes with a size cap, streams them through Reader, and turns the tag
 * into a language only when parsing succeeded, both members were found and the version is 1.
 * Otherwise it logs a warning and returns nothing, except for a missing file, which is the normal
 * state when following the system. store() is the counterpart: it writes the bytes from content(),
 * or removes the file.
 */
#include "desktop/adapters/language_choice.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "server/fsutil.hpp"

namespace holvane_desktop::adapters::language_choice {

namespace log = holvane_base::log;
namespace i18n = holvane_core::i18n;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::language_choice";
constexpr uint64_t kCap = 4096;
constexpr std::string_view kUnusable = "the stored language cannot be used; the language is chosen as if none was stored";

// Reads {"version": n, "language": "tag"} in any key order with other keys skipped, or the
// positional form [n, "tag"]. A missing or repeated key, a wrong type or a version beyond 32 bits
// makes it unusable.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool usable() const { return !bad_ && version_ && language_; }
  uint64_t version() const { return *version_; }
  const std::string& language() const { return *language_; }

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  // The parser reports only integers without a minus sign here. -1 arrives in number_integer and
  // 1.0 in number_float, so neither can serve as the version.
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& s) override {
    text_ = s;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the top-level object are kept. A nested object's keys must not replace the key
    // whose value is being read.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    bad_ = true;
    return false;
  }

 private:
  enum class Kind { Unsigned, String, Other, Container };
  enum class Slot { Version, Language, Skipped, Refused };

  // Tells what the next top-level value means, and advances index_ in the array form, so it must
  // run exactly once per value. For [1,"de",0] the results are Version, Language, Refused.
  Slot slot() {
    if (top_is_array_) {
      const size_t index = index_++;
      return index == 0 ? Slot::Version : index == 1 ? Slot::Language : Slot::Refused;
    }
    return key_ == "version" ? Slot::Version : key_ == "language" ? Slot::Language : Slot::Skipped;
  }

  // A value directly inside the top-level container.
  void member(Kind kind) {
    switch (slot()) {
      case Slot::Version:
        // A second version finds version_ already set and spoils the whole file, rather than the
        // last one winning. 4294967295 still passes this check, 4294967296 does not.
        if (version_ || kind != Kind::Unsigned || number_ > UINT32_MAX) bad_ = true;
        version_ = number_;
        break;
      case Slot::Language:
        if (language_ || kind != Kind::String) bad_ = true;
        language_ = text_;
        break;
      case Slot::Refused: bad_ = true; break;
      case Slot::Skipped: break;
    }
  }

  bool scalar(Kind kind) {
    // A bare value such as 1 or "de" has no container around it; returning false ends the parse at
    // once.
    if (depth_ == 0) {
      bad_ = true;
      return false;
    }
    if (depth_ == 1) member(kind);
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      top_is_array_ = array;
    } else if (depth_ == 1) {
      // The nested container counts as one value of its parent, so this runs before the depth
      // grows. What it holds is then at depth 2 or more, where scalar() ignores it.
      member(Kind::Container);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // Catches short arrays: [1] ends with index_ at 1. Longer ones were already refused in slot().
    if (depth_ == 0 && top_is_array_ && index_ != 2) bad_ = true;
    return true;
  }

  int depth_ = 0;
  bool top_is_array_ = false;
  size_t index_ = 0;
  std::string key_;
  uint64_t number_ = 0;
  std::string text_;
  std::optional<uint64_t> version_;
  std::optional<std::string> language_;
  bool bad_ = false;
};

}  // namespace

// The tag goes in without JSON escaping, so tags must not contain quotes, backslashes or control
// characters.
std::string content(i18n::Lang language) { return R"({"version":1,"language":")" + std::string(i18n::tag(language)) + "\"}"; }

std::string debug_value(std::string_view value) {
  const std::string valid = holvane_base::utf8::is_valid(value) ? std::string(value) : holvane_base::utf8::from_lossy(value);
  size_t pos = 0;
  // Each decode moves pos past one character, so the cut falls between characters and not inside a
  // multi-byte one.
  for (size_t n = 0; n < 64 && pos < valid.size(); ++n) holvane_base::utf8::decode(valid, pos);
  return holvane_base::escape_debug(std::string_view(valid).substr(0, pos), {.double_quote = true, .single_quote = true});
}

std::optional<i18n::Lang> load(const std::filesystem::path& data_dir) {
  auto read = holvane_server::fsutil::read_capped(data_dir / kFileName, kCap);
  if (!read) {
    log::warn(kTarget, kUnusable, {{"kind", holvane_base::kind_text(read.error().kind())}});
    return std::nullopt;
  }
  // No file means no explicit choice, which deserves no warning.
  if (read->is_missing()) return std::nullopt;
  const std::vector<uint8_t>* bytes = read->bytes();
  if (bytes == nullptr) {
    log::warn(kTarget, kUnusable);
    return std::nullopt;
  }
  Reader reader;
  // The final true makes the parser refuse anything but whitespace after the first JSON value.
  const bool parsed = nlohmann::json::sax_parse(bytes->begin(), bytes->end(), &reader, nlohmann::json::input_format_t::json, true);
  std::optional<i18n::Lang> lang;
  if (parsed && reader.usable() && reader.version() == 1) lang = i18n::lang_from_tag(reader.language());
  if (!lang) log::warn(kTarget, kUnusable);
  return lang;
}

std::expected<void, holvane_base::IoError> store(const std::filesystem::path& data_dir, std::optional<i18n::Lang> choice) {
  const std::filesystem::path path = data_dir / kFileName;
  if (!choice) {
    // An already absent file is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(holvane_base::IoError::last_os_error());
    return {};
  }
  const std::string bytes = content(*choice);
  auto written = holvane_server::fsutil::write_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
  if (!written) return std::unexpected(written.error().source);
  return {};
}

}  // namespace holvane_desktop::adapters::language_choice
