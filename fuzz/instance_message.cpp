// The running instance's reader of a second launch's message on arbitrary bytes: the input is a
// token, a line feed, then what came over the connection. The first line must be a prefix of what
// came that ends at its first line feed (or is all of it), and it must count as a show message
// exactly when it is "show <token>\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/adapters/instance.hpp"

namespace instance = holvane_desktop::adapters::instance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\n');
  const std::string_view token = bytes.substr(0, split);
  const std::string_view received = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);

  const std::string_view line = instance::first_line(received);
  if (!received.starts_with(line)) std::abort();
  const size_t lf = received.find('\n');
  if (lf == std::string_view::npos ? line.size() != received.size() : line.size() != lf + 1) std::abort();

  const std::string expected = "show " + std::string(token) + "\n";
  if (instance::is_show_message(line, token) != (line == expected)) std::abort();
  if (instance::is_show_message(received, token) != (received == expected)) std::abort();
  return 0;
}
