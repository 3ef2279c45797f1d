// Feeds arbitrary bytes to the manifest and commit readers. A manifest that reads is planned
// (half its entries posing as index rows, the other half as partial uploads) and answered, and
// the invariants that the server relies on are checked on the way.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/protocol/sync.hpp"

namespace proto = holvane_core::protocol::sync;
namespace paths = holvane_core::paths;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Accepts every value, and notes where a number too large for a double ended.
struct Acceptor final : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t end, const std::string& token, const nlohmann::detail::exception& error) override {
    // 406: a number outside a double's range, which JSON itself allows.
    if (error.id == 406 && token.size() <= end) overflow = std::pair{end - token.size(), token.size()};
    return false;
  }
  std::optional<std::pair<size_t, size_t>> overflow;  // offset and length of that number
};

// Whatever the readers accept is also strict JSON to an independent parser. That parser stops at
// a number beyond a double's range: such a number is put as 0 and the text read again.
void check_is_json(std::string_view body) {
  std::string text(body);
  while (true) {
    Acceptor sax;
    if (nlohmann::json::sax_parse(text, &sax)) return;
    if (!sax.overflow) std::abort();
    text.replace(sax.overflow->first, sax.overflow->second, "0");
  }
}

void check_plan(const proto::Manifest& m) {
  std::vector<proto::IndexedFile> files;
  std::vector<proto::PartRecord> parts;
  for (size_t i = 0; i < m.files.size(); ++i) {
    const auto& e = m.files[i];
    if (i % 2 == 0) {
      files.push_back({e.path, paths::map_component(e.path), e.sha256, e.size + (i % 4 == 0 ? 0 : 1)});
    } else {
      parts.push_back({e.path, e.path, e.sha256, e.size});
    }
  }
  const proto::SessionPlan plan = proto::plan_session(m.files, files, parts);
  check(plan.files.size() + plan.refused.size() == m.files.size());

  std::unordered_set<std::string_view> offered;
  for (const auto& e : m.files) offered.insert(e.path);
  std::unordered_set<std::string> new_names;
  proto::ManifestReply reply{std::string(32, 'f')};
  for (const auto& f : plan.files) {
    check(offered.contains(f.path));
    check(!f.resume || f.needed);
    if (!f.from_index) {
      // A name new to the index is portable, fits with its partial-file suffix, and is unique.
      check(!f.mapped.empty());
      const size_t slash = f.mapped.rfind('/');
      const std::string_view name = std::string_view(f.mapped).substr(slash == std::string::npos ? 0 : slash + 1);
      check(name.size() <= paths::kMaxTargetNameBytes);
      check(!paths::is_part_name(name));
      check(new_names.insert(f.mapped).second);
    }
    if (f.needed) reply.needed.push_back({f.path, f.size});
  }
  for (const auto& r : plan.refused) check(offered.contains(r.path));
  reply.refused = plan.refused;
  for (const auto& s : plan.stale) reply.deferred.push_back(s.path);

  const std::string body = proto::write_reply(reply);
  check_is_json(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto m = proto::read_manifest(body)) {
    check_is_json(body);
    check(m->files.size() <= proto::kMaxManifestEntries);
    check_plan(*m);
  }
  if (proto::read_commit(body)) check_is_json(body);
  return 0;
}
