// What every handler is given: the gate to the desktop, the data folder's identity, the pairing
// limiter and the sync endpoints' shared state. Each member is shared.
#pragma once

#include <memory>

#include "server/folder.hpp"
#include "server/gate.hpp"
#include "server/pair_limit.hpp"
#include "server/sync/shared.hpp"

namespace holvane_server::sync {

struct SyncState {
  std::shared_ptr<gate::PairingGate> gate;
  // The device and inode numbers of the program's data folder, read once at start.
  folder::FolderIdentity data_folder;
  // `api::router` makes one when it is not given.
  std::shared_ptr<pair_limit::PairLimiter> pair_limiter;
  // The sync endpoints answer 503 "unavailable" without it.
  std::shared_ptr<Shared> sync;
};

}  // namespace holvane_server::sync
