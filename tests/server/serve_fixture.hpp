// The phone-facing server as tests run it: a fresh TLS identity in a temporary folder, the router
// over a TestGate (and, when asked, the sync endpoints), an admission of its own, on 127.0.0.1 at a
// free port, with its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "server/folder.hpp"
#include "http_fixture.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/identity.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "server/sync/shared.hpp"
#include "server/sync/state.hpp"
#include "temp_folder.hpp"

namespace {

// Reports plenty of room on every volume.
class RoomyDisk final : public holvane_core::ports::DiskProbe {
 public:
  std::optional<holvane_core::ports::DiskSpace> space(const std::filesystem::path&) const override {
    return holvane_core::ports::DiskSpace{.free = uint64_t{1} << 42, .total = uint64_t{1} << 43};
  }
};

struct ServedApi {
  TempFolder data;
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::shared_ptr<holvane_server::admission::Admission> admission = holvane_server::admission::Admission::create();
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::optional<holvane_server::identity::TlsIdentity> identity;
  std::optional<holvane_server::serve::ServerHandle> handle;
  uint16_t port = 0;
  // Set before `serve`: the runtime's threads, the lingering-close bounds, and whether the sync
  // endpoints run, with their index in `data` and the download folders the gate's devices name.
  holvane_server::runtime::Runtime::Sizes sizes{.workers = 2, .short_io = 1, .long_work = 1};
  bool with_sync = false;
  holvane_server::serve::Linger linger;
  std::shared_ptr<holvane_server::sync::Shared> sync;

  // Starts it; call through ASSERT_NO_FATAL_FAILURE or from SetUp.
  void serve() {
    auto rt = holvane_server::runtime::Runtime::start(sizes);
    ASSERT_TRUE(rt);
    runtime = std::move(*rt);
    auto id = holvane_server::identity::TlsIdentity::load_or_create(data.path());
    ASSERT_TRUE(id) << id.error().display();
    identity.emplace(std::move(*id));
    auto tls = identity->server_config();
    ASSERT_TRUE(tls) << tls.error().display();
    auto bound = holvane_server::listener::bind(boost::asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(bound) << bound.error().display();
    port = bound->local_addr.port();
    holvane_server::sync::SyncState state{gate, {}};
    if (with_sync) {
      auto index = holvane_server::index::Index::open(data.path());
      ASSERT_TRUE(index) << index.error().display();
      auto folder = holvane_server::folder::identity_of(data.path());
      ASSERT_TRUE(folder) << folder.error().display();
      sync = holvane_server::sync::Shared::make({.data_folder = data.path(),
                                                .program_folder = std::nullopt,
                                                .index = std::move(*index),
                                                .disk = std::make_shared<RoomyDisk>(),
                                                .short_io = runtime->short_io_pool(),
                                                .long_work = runtime->long_work_pool()},
                                               std::make_shared<holvane_server::folder::LearnedMounts>(data.path()));
      state.data_folder = *folder;
      state.sync = sync;
    }
    auto router = holvane_server::api::router(std::move(state));
    auto started = holvane_server::serve::start(runtime->io(), std::move(*bound), {*tls, router, gate, admission, linger});
    ASSERT_TRUE(started) << started.error().display();
    handle.emplace(std::move(*started));
  }
  void stop() {
    handle.reset();
    if (runtime) runtime->shutdown_background();
  }

  // Waits until the admission counts satisfy `ok`, up to `limit`.
  template <class Pred>
  bool counts_become(Pred ok, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(admission->counts())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok(admission->counts());
  }
};

}  // namespace
