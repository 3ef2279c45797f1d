#include "server/sync/manifest.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/arith.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/registry/device_id.hpp"
#include "server/folder.hpp"
#include "server/sync/plan.hpp"
#include "server/sync/shared.hpp"

// GCC 12 takes the coroutine frames' own operator new and delete of Asio's awaitable for a
// mismatched pair once the plan step's task is inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace holvane_server::sync {

namespace {

namespace asio = boost::asio;
namespace log = holvane_base::log;
namespace proto = holvane_core::protocol::sync;
using holvane_core::registry::DeviceId;

constexpr std::string_view kTarget = "holvane_server::sync";

// A random 128-bit number as 32 lowercase hexadecimal digits.
std::string new_session_id() {
  std::array<uint8_t, 16> bytes{};
  holvane_base::random_bytes(bytes);
  std::string id;
  id.reserve(32);
  for (const uint8_t b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

// The gate still gives this fingerprint the device id the manifest started with.
bool still_paired(gate::PairingGate& gate, const Fingerprint& fingerprint, std::string_view device_id) {
  const auto device = gate.device(fingerprint);
  return device.has_value() && device->device_id == device_id;
}

// Under the sessions mutex: stores the session under the fingerprint, replacing an older one,
// and tells the desktop, unless the gate no longer gives the fingerprint this device.
bool store_session(Shared& shared, gate::PairingGate& gate, const Fingerprint& fingerprint, Session session) {
  auto sessions = shared.sessions();
  if (!still_paired(gate, fingerprint, session.device_id)) return false;
  session.serial = shared.take_serial();
  const uint64_t expected = session.still_to_come();
  const std::string device_id = session.device_id;
  const uint64_t serial = session.serial;
  sessions.table.insert_or_assign(fingerprint, std::move(session));
  gate.sync_opened(device_id, serial, expected);
  return true;
}

http::Response reply_response(const proto::ManifestReply& reply) {
  http::Response response{.status = 200};
  response.set("content-type", "application/json");
  response.body = proto::write_reply(reply);
  return response;
}

}  // namespace

Reject removed_device(std::string_view device_id) {
  log::debug(kTarget, "refused a manifest of a removed device", {{"device_id", device_id}});
  return Reject{401, "not_paired"};
}

asio::awaitable<std::expected<proto::ManifestReply, Reject>> plan_manifest(http::Request& request, const SyncState& state) {
  const std::shared_ptr<Shared> shared = state.sync;
  const std::shared_ptr<gate::PairingGate> gate = state.gate;

  auto paired = paired_device(*gate, request);
  if (!paired) co_return std::unexpected(paired.error());
  const Fingerprint fingerprint = paired->first;
  const std::string device_id = paired->second.device_id;

  auto planning_guard = co_await shared->lock_planning(device_id);
  auto permit = co_await shared->planning->acquire();

  if (request.body == nullptr) co_return std::unexpected(reject_of(ReadError::Broken));
  auto body = co_await read_limited(kManifestIdleLimit, shared->manifest_time_limit, *request.body, proto::kManifestBodyLimit);
  if (!body) co_return std::unexpected(reject_of(body.error()));

  // Each task is named before it is awaited: GCC 12 destroys a temporary lambda in a co_await
  // expression twice.
  auto read_task = [body = std::move(*body)] { return proto::read_manifest(body); };
  auto read = co_await sync::blocking(*shared->long_work, std::move(read_task));
  if (!read) co_return std::unexpected(Reject{500, "write_failed"});
  if (!*read) co_return std::unexpected(Reject{read->error().status(), read->error().code()});
  proto::Manifest manifest = std::move(**read);

  auto device = gate->device(fingerprint);
  if (!device || device->device_id != device_id) co_return std::unexpected(removed_device(device_id));
  if (!device->folder) co_return std::unexpected(Reject{409, "no_folder"});
  const std::filesystem::path folder = *device->folder;

  // The session's uploads go to the volume the folder lay on when it was checked. Read before the
  // check, so that a drive gone in between is what the check refuses or what the uploads find
  // missing; a folder the check makes is read once made.
  auto prepare_task = [folder, learned = shared->learned_mounts,
                       program = shared->program_folder]() -> std::expected<folder::VolumeId, folder::FolderUnavailable> {
    auto volume = folder::volume_of_folder(folder);
    if (auto prepared = folder::prepare_folder(folder, *learned, program); !prepared) return std::unexpected(prepared.error());
    if (!volume) volume = folder::volume_of_folder(folder);
    if (!volume) return std::unexpected(folder::FolderUnavailable{});
    return *volume;
  };
  auto prepared = co_await sync::blocking(*shared->short_io, std::move(prepare_task));
  if (!prepared) co_return std::unexpected(Reject{500, "write_failed"});
  if (!*prepared) {
    log::info(kTarget, "refused a manifest",
              {{"device_id", device_id}, {"reason", "folder_unavailable"}, {"cause", prepared->error().text()}});
    gate->folder_unavailable(device_id);
    co_return std::unexpected(Reject{409, "no_folder"});
  }

  if (device->paused) {
    log::debug(kTarget, "refused a manifest of a paused device",
               {{"device_id", device_id}, {"reason", "disk_full"}, {"need", kManifestSpaceNeed}});
    co_return std::unexpected(Reject{409, "disk_full"});
  }
  if (const auto below = co_await space_below(*shared->short_io, shared->disk, folder, kManifestSpaceNeed)) {
    log::info(kTarget, "refused a manifest",
              {{"device_id", device_id}, {"reason", "disk_full"}, {"available", below->free}, {"need", kManifestSpaceNeed}});
    gate->disk_full(device_id, folder, below->free, below->total, kManifestSpaceNeed);
    co_return std::unexpected(Reject{409, "disk_full"});
  }

  const auto parsed_id = DeviceId::parse(device_id);
  if (!parsed_id) co_return std::unexpected(removed_device(device_id));
  const size_t offered = manifest.files.size();
  const uint64_t remaining = manifest.remaining;
  // The task owns the planning lock and the permit and lets both go as soon as planning ends,
  // even when this request is gone by then.
  auto plan_task = [shared, gate, fingerprint, id = *parsed_id, folder, volume = **prepared, identity = state.data_folder,
                    manifest = std::move(manifest), planning_guard = std::move(planning_guard),
                    permit = std::move(permit)]() mutable {
        AdoptionBudget budget{.limit = shared->adoption_budget, .used = 0,
                              .deadline = std::chrono::steady_clock::now() + shared->adoption_deadline};
        const StillPaired test = [&gate, &fingerprint, &id] { return still_paired(*gate, fingerprint, id.str()); };
        auto result = plan(*shared->index, identity, id, fingerprint, folder, std::move(manifest), budget, test,
                           shared->size_limits.largest(folder, volume));
        permit.release();
        planning_guard.release();
        return result;
      };
  auto planned = co_await sync::blocking(*shared->long_work, std::move(plan_task));
  if (!planned) co_return std::unexpected(Reject{500, "index_failed"});
  if (!*planned) {
    if (const auto* failed = std::get_if<PlanError::Index>(&planned->error().value)) {
      co_return std::unexpected(index_reject(device_id, failed->error));
    }
    co_return std::unexpected(removed_device(device_id));
  }
  Planned result = std::move(**planned);

  proto::ManifestReply reply;
  reply.session = new_session_id();
  if (!store_session(*shared, *gate, fingerprint, Session{.id = reply.session,
                                                         .device_id = device_id,
                                                         .folder = folder,
                                                         .volume = **prepared,
                                                         .files = std::move(result.files),
                                                         .remaining = remaining})) {
    co_return std::unexpected(removed_device(device_id));
  }
  if (result.too_long > 0) gate->paths_too_long(device_id);
  log::info(kTarget, "planned a sync",
            {{"device_id", device_id},
             {"files", uint64_t{offered}},
             {"asked", uint64_t{result.needed.size()}},
             {"refused", uint64_t{result.refused.size()}},
             {"discarded", result.discarded},
             {"adopted", result.adopted},
             {"archived", result.archived},
             {"deferred", uint64_t{result.deferred.size()}},
             {"too_long", result.too_long}});
  reply.needed = std::move(result.needed);
  reply.refused = std::move(result.refused);
  reply.deferred = std::move(result.deferred);
  co_return reply;
}

asio::awaitable<http::Response> manifest(http::Request& request, const SyncState& state) {
  if (!state.sync) co_return http::Response{.status = 501};
  auto reply = co_await plan_manifest(request, state);
  co_return reply ? reply_response(*reply) : http::error_response(reply.error().status, reply.error().code);
}

}  // namespace holvane_server::sync
