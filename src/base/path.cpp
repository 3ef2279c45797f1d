/*
 * Splits paths into components purely as text, without touching the file system, and builds the
 * comparisons and the parent and file name lookups on that split. Results are views into the
 * caller's string, so they are valid only as long as its bytes are.
 */
#include "base/path.hpp"

#include <algorithm>

namespace holvane_base::path {

// "/a//./b/" gives "/", "a", "b", while "./a" gives ".", "a". A ".." is kept and not resolved
// against the name before it.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({ComponentKind::RootDir, p.substr(0, 1)});
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = true;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    if (part == ".") {
      // Only a relative path's very first component keeps its ".".
      if (first && out.empty()) out.push_back({ComponentKind::CurDir, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::ParentDir, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, part});
    }
    first = false;
    i = end;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

std::optional<std::string_view> file_name(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return comps.back().text;
}

std::optional<std::string_view> parent(std::string_view p) {
  auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  const Component& last = comps.back();
  if (last.kind == ComponentKind::RootDir) return std::nullopt;
  // A lone relative component such as "a" has an empty parent, which differs from having none.
  if (comps.size() == 1) return std::string_view{};
  // Everything up to the end of the previous component ("." and separators after it dropped).
  const Component& prev = comps[comps.size() - 2];
  // Works because both views share one buffer: for "a//b/" the previous component "a" ends at
  // offset 1, so the parent is "a". For "/a" it is the root, giving "/".
  size_t prev_end = static_cast<size_t>(prev.text.data() - p.data()) + prev.text.size();
  return p.substr(0, prev_end);
}

bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

// An empty base has no components and is therefore a prefix of every path.
bool starts_with(std::string_view p, std::string_view base) {
  auto pc = components(p);
  auto bc = components(base);
  if (bc.size() > pc.size()) return false;
  return std::equal(bc.begin(), bc.end(), pc.begin());
}

}  // namespace holvane_base::path
