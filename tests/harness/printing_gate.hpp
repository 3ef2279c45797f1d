// The harness's view of the server's gate calls: the shell's own gate bridge does the work, and a
// line on stdout follows every notification once its event is queued, so a command sent after a
// line is handled after that event.
#pragma once

#include <memory>

#include "server/gate.hpp"

namespace holvane_harness {

std::shared_ptr<holvane_server::gate::PairingGate> printing_gate(std::shared_ptr<holvane_server::gate::PairingGate> inner);

}  // namespace holvane_harness
