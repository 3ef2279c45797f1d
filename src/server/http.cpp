/*
 * Looks up headers and path parameters of a request and builds the headers and JSON error body of
 * a response. Header names match without regard to ASCII case, while parameter names must match
 * exactly. Parameter values are held raw and are percent-decoded at each lookup.
 */
#include "server/http.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace holvane_server::http {

namespace ascii = holvane_base::ascii;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" with two hexadecimal digits becomes that byte; every other byte, a stray '%' included, is kept.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// The first match wins; the view points into `headers` and must not outlive or survive a change to
// that entry.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [key, raw] : params) {
    if (key != name) continue;
    std::string decoded = percent_decode(raw);
    // Checked after decoding, since escapes can form any bytes: "%FF" gives nullopt, just as an
    // absent name does.
    if (!holvane_base::utf8::is_valid(decoded)) return std::nullopt;
    return decoded;
  }
  return std::nullopt;
}

void Response::set(std::string_view given, std::string value) {
  // Copied first, because `given` may view a header name that the changes below overwrite or move.
  const std::string name(given);
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii::iequals(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position but takes the new spelling; later duplicates are removed.
  it->first = name;
  it->second = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return ascii::iequals(h.first, name); }), headers.end());
}

void Response::erase(std::string_view given) {
  const std::string name(given);
  std::erase_if(headers, [&](const auto& h) { return ascii::iequals(h.first, name); });
}

Response error_response(uint16_t status, std::string_view code) {
  Response response{.status = status};
  response.set("content-type", "application/json");
  response.body = "{\"error\":";
  response.body += holvane_base::json::quoted(code);
  response.body += '}';
  return response;
}

}  // namespace holvane_server::http
