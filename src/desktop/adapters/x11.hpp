// Small requests over libxcb for the adapters that speak to the X server themselves.
#pragma once

#include <string_view>

#include <xcb/xcb.h>

namespace holvane_desktop::adapters::x11 {

// The atom named `name`, made when it does not exist yet; XCB_ATOM_NONE when the request fails.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name);

}  // namespace holvane_desktop::adapters::x11
