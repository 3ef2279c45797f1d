/*
 * Quotes text as JSON for the handlers and gathers a request body into one string, bounded in size
 * and time.
 */
#include <string>

#include "server/api.hpp"

#include "base/json_text.hpp"

namespace holvane_server::api {

std::string json_string(std::string_view text) {
  return holvane_base::json::quoted(text);
}

boost::asio::awaitable<std::expected<std::string, BodyFailure>> read_whole_body(http::Request& request, uint64_t limit) {
  std::string bytes;
  if (request.body == nullptr) co_return bytes;
  http::Body& body = *request.body;
  if (const auto declared = body.content_length(); declared && *declared > limit) co_return std::unexpected(BodyFailure::TooLarge);
  // Set once before the loop, so a body that trickles in does not start the 10 s anew with each
  // frame.
  const auto deadline = http::Clock::now() + kBodyReadLimit;
  while (true) {
    const http::Frame frame = co_await body.next(kBodyReadLimit, deadline);
    switch (frame.kind) {
      case http::Frame::Kind::Data:
        // `bytes` never exceeds `limit`, so the subtraction cannot wrap as a sum might: with 4000
        // of 4096 bytes held, a frame of 96 fits and one of 97 is refused.
        if (frame.bytes.size() > limit - bytes.size()) co_return std::unexpected(BodyFailure::TooLarge);
        bytes.append(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
        break;
      case http::Frame::Kind::End: co_return bytes;
      case http::Frame::Kind::TimedOut: co_return std::unexpected(BodyFailure::TimedOut);
      case http::Frame::Kind::Broken: co_return std::unexpected(BodyFailure::Broken);
    }
  }
}

}  // namespace holvane_server::api
