// Path semantics used throughout: repeated and trailing "/" and inner "." are ignored, the file
// name is the last normal component, and paths compare component by component. Paths are bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvane_base::path {

enum class ComponentKind { RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // "/", ".", ".." or the name
  friend bool operator==(const Component&, const Component&) = default;
};

// The components of `p`: a leading root, a leading "." of a relative path, ".." and names.
std::vector<Component> components(std::string_view p);

// The last component when it is a normal name; nothing for "/", "..", "." or an empty path.
std::optional<std::string_view> file_name(std::string_view p);

// `p` without its last component (trailing separators dropped); nothing for a root or an empty path.
std::optional<std::string_view> parent(std::string_view p);

bool is_absolute(std::string_view p);

// The same operations on filesystem paths.
inline std::string_view view(const std::filesystem::path& p) { return p.native(); }

// Component-wise equality and prefix test ("/a//b/" equals "/a/b"; "/a/bc" does not start with "/a/b").
bool equal(std::string_view a, std::string_view b);
bool starts_with(std::string_view p, std::string_view base);

}  // namespace holvane_base::path
