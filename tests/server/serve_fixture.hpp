// The phone-facing server as tests run it: a fresh TLS identity in a temporary folder, the router
// over a TestGate, an admission of its own, on 127.0.0.1 at a free port, with its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "http_fixture.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/identity.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "temp_folder.hpp"

namespace {

struct ServedApi {
  TempFolder data;
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::shared_ptr<holvane_server::admission::Admission> admission = holvane_server::admission::Admission::create();
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::optional<holvane_server::identity::TlsIdentity> identity;
  std::optional<holvane_server::serve::ServerHandle> handle;
  uint16_t port = 0;

  // Starts it; call through ASSERT_NO_FATAL_FAILURE or from SetUp.
  void serve() {
    auto rt = holvane_server::runtime::Runtime::start({.workers = 2, .short_io = 1, .long_work = 1});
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
    auto router = holvane_server::api::router({gate, {}});
    auto started = holvane_server::serve::start(runtime->io(), std::move(*bound), {*tls, router, gate, admission});
    ASSERT_TRUE(started) << started.error().display();
    handle.emplace(std::move(*started));
  }
  void stop() {
    handle.reset();
    if (runtime) runtime->shutdown_background();
  }
};

}  // namespace
