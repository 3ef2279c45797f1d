// The built-in Noto Sans SC and Noto Sans Devanagari subsets: registered with Qt's font database
// from the program's own resources and made fallbacks of the generic sans-serif families, so the
// Chinese and Hindi texts show on a desktop without such fonts.
#pragma once

namespace holvane_desktop::adapters::fonts {

// Registers the four faces once per process; later calls, from any thread, do nothing (a call
// made while the first still runs waits for it). Needs the GUI application.
void install_bundled_fonts();

}  // namespace holvane_desktop::adapters::fonts
