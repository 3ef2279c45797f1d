/*
 * Writes the pairing link field by field and hashes both fingerprints into a number below
 * 1,000,000; the two functions share no state.
 */
#include "core/protocol/pairing.hpp"

#include <algorithm>
#include <charconv>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace holvane_core::protocol::pairing {
namespace {

void append_decimal(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion always fits.
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string PairPayload::encode() const {
  std::string out = "holvane://pair/v1?h=";
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out.push_back(',');
    for (size_t k = 0; k < hosts[i].size(); ++k) {
      if (k > 0) out.push_back('.');
      append_decimal(out, hosts[i][k]);
    }
  }
  out += "&p=";
  append_decimal(out, port);
  out += "&f=";
  out += holvane_base::base64url_encode(fingerprint);
  out += "&t=";
  out += holvane_base::base64url_encode(token);
  out += "&e=";
  append_decimal(out, expires);
  return out;
}

uint32_t confirmation_code(const Fingerprint& own, const Fingerprint& phone) {
  // Ties the array's literal 15 to the label, so a label of another length cannot overrun it or
  // leave bytes unset.
  static_assert(kConfirmationLabel.size() == 15);
  std::array<uint8_t, 15 + 32 + 32> input;
  auto it = std::copy(kConfirmationLabel.begin(), kConfirmationLabel.end(), input.begin());
  // Swapping the two fingerprints would change the code.
  it = std::copy(own.begin(), own.end(), it);
  std::copy(phone.begin(), phone.end(), it);
  const holvane_base::Sha256Digest digest = holvane_base::sha256(input);
  const uint32_t head = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
  // Digest bytes 00 0F 42 47 make 1000007 and return 7, without leading zeros.
  return head % 1'000'000u;
}

}  // namespace holvane_core::protocol::pairing
