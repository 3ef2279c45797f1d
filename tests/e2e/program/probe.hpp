#pragma once

#include "desktop/shell.hpp"

namespace holvane_e2e {

// Puts the probe into the setup when HOLVANE_E2E_DIR names a folder; otherwise changes nothing.
void probe_setup(holvane_desktop::shell::ShellSetup& setup);

}  // namespace holvane_e2e
