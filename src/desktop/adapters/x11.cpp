/*
 * Resolves an atom name with one blocking round trip to the X server; libxcb allocates the reply,
 * so it is freed here.
 */
#include "desktop/adapters/x11.hpp"

#include <cstdint>
#include <cstdlib>

namespace holvane_desktop::adapters::x11 {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace holvane_desktop::adapters::x11
