// The archive worker: one archive run at a time, in the order of the requests, on a thread of its
// own so that a long run never holds a pool thread the uploads need.
#pragma once

#include <memory>

#include "desktop/jobs/channel.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/jobs/requests.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_desktop::jobs {

// Runs until the channel is closed and empty; every request is answered with ArchiveFinished.
void archive_folders(Post post, Receiver<Archive> archives, std::shared_ptr<holvane_server::sync::Shared> shared);

}  // namespace holvane_desktop::jobs
