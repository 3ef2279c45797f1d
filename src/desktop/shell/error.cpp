/*
 * Turns a start-up failure into one line of text by visiting the variant and, for most causes,
 * putting what failed before the cause's own words.
 */
#include "desktop/shell/error.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvane_desktop::shell {

namespace {

// A path need not be valid UTF-8, so it is converted before it joins the message.
std::string lossy(const std::filesystem::path& p) { return holvane_base::utf8::from_lossy(p.native()); }

}  // namespace

// The visitor has one overload per alternative and no catch-all, so a new alternative does not
// compile until it gets its text here.
std::string ShellError::display() const {
  struct Visitor {
    std::string operator()(const Window& e) const { return "cannot open the window: " + e.error; }
    std::string operator()(const Identity& e) const { return e.text; }
    std::string operator()(const Devices& e) const { return "cannot load the paired devices: " + e.error.display(); }
    std::string operator()(const Index& e) const { return fmt::format("cannot open the file index {}: {}", lossy(e.path), e.error); }
    std::string operator()(const Listen& e) const { return "cannot listen for phones: " + e.error.display(); }
    std::string operator()(const Runtime& e) const { return "cannot start the background runtime: " + e.error.display(); }
    std::string operator()(const Server& e) const { return e.text; }
    std::string operator()(const DataDir& e) const { return "cannot prepare the data folder: " + e.error.display(); }
    std::string operator()(const Lock& e) const {
      return fmt::format("cannot lock the data folder {}: {}", lossy(e.path), e.error.display());
    }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace holvane_desktop::shell
