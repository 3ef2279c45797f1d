// The pair request reader and its validator on arbitrary bytes: neither may crash, whatever the
// reader accepts is JSON to an independent parser and reads back as itself once written again in
// either form, and whatever the validator accepts is within the limits the desktop relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/protocol/device.hpp"
#include "server/api.hpp"

namespace api = holvane_server::api;
namespace device = holvane_core::protocol::device;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string object_form(const device::PairRequest& r) {
  return "{\"token\":" + api::json_string(r.token) + ",\"name\":" + api::json_string(r.name) + ",\"model\":" + api::json_string(r.model) +
         ",\"kind\":" + api::json_string(device::kind_text(r.kind)) + ",\"android_version\":" + api::json_string(r.android_version) + "}";
}

std::string positional_form(const device::PairRequest& r) {
  return "[" + api::json_string(r.token) + "," + api::json_string(r.name) + "," + api::json_string(r.model) + "," +
         api::json_string(r.android_version) + "," + api::json_string(device::kind_text(r.kind)) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = api::read_pair_request(body);
  if (!read) return 0;
  try {
    (void)nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  check(api::read_pair_request(object_form(*read)) == read);
  check(api::read_pair_request(positional_form(*read)) == read);

  const auto valid = read->validate();
  if (!valid) {
    const std::string_view field = valid.error();
    check(field == "token" || field == "name" || field == "model" || field == "android_version");
    return 0;
  }
  check(valid->kind == read->kind);
  for (const auto& [text, limit] : {std::pair{&valid->name, device::kNameLimit}, std::pair{&valid->model, device::kModelLimit},
                                    std::pair{&valid->android_version, device::kAndroidVersionLimit}}) {
    check(holvane_base::utf8::is_valid(*text));
    const size_t characters = holvane_base::utf8::char_count(*text);
    check(characters >= 1 && characters <= limit);
  }
  return 0;
}
