// The second launch's reader of "instance.port" on arbitrary bytes: it must never crash, and what
// it accepts is a line of decimal digits giving a port from 1 to 65535 and a line of the 32
// lowercase hexadecimal digits it returns, nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/adapters/instance.hpp"

namespace instance = holvane_desktop::adapters::instance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = instance::parse_port_file(bytes);
  if (!parsed) return 0;
  if (parsed->port == 0 || parsed->token.size() != 32) std::abort();
  for (const char c : parsed->token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos || bytes.substr(lf + 1) != parsed->token + "\n") std::abort();
  uint64_t port = 0;
  for (const char c : bytes.substr(0, lf)) {
    if (c < '0' || c > '9') std::abort();
    port = port * 10 + static_cast<uint64_t>(c - '0');
    if (port > 65535) std::abort();
  }
  if (lf == 0 || port != parsed->port) std::abort();
  return 0;
}
