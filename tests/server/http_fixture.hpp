// Small pieces for driving the router and handlers without a connection: a request body held in
// memory, a gate that records what the server asks of it, and a runner for one coroutine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "server/gate.hpp"
#include "server/http.hpp"

namespace {

namespace fixture_asio = boost::asio;

// Runs one coroutine to its end on a strand of a fresh io_context and gives its value.
template <class T>
T run_coro(fixture_asio::awaitable<T> task) {
  fixture_asio::io_context io;
  auto done = fixture_asio::co_spawn(fixture_asio::make_strand(io), std::move(task), fixture_asio::use_future);
  io.run();
  return done.get();
}

inline holvane_core::protocol::Fingerprint test_fingerprint(uint8_t seed) {
  holvane_core::protocol::Fingerprint fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(seed + i);
  return fp;
}

// A body given as chunks, then `last` (End, Broken or TimedOut) for ever after. `peer_gone`
// completes at once when `gone` is set (the peer "closed the connection"), else only when cancelled.
class MemoryBody final : public holvane_server::http::Body {
 public:
  using Frame = holvane_server::http::Frame;

  explicit MemoryBody(std::vector<std::string> chunks, Frame::Kind last = Frame::Kind::End) : chunks_(std::move(chunks)), last_(last) {
    uint64_t total = 0;
    for (const auto& c : chunks_) total += c.size();
    length_ = total;
  }

  MemoryBody& announce(std::optional<uint64_t> length, bool chunked = false) {
    length_ = length;
    chunked_ = chunked;
    return *this;
  }
  MemoryBody& peer_already_gone() {
    gone_ = true;
    return *this;
  }

  fixture_asio::awaitable<Frame> next(holvane_server::http::Clock::duration, holvane_server::http::Clock::time_point) override {
    ++calls_;
    if (next_ < chunks_.size()) {
      const std::string& chunk = chunks_[next_++];
      co_return Frame{Frame::Kind::Data, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())};
    }
    ended_ = last_;
    co_return Frame{last_, {}};
  }

  fixture_asio::awaitable<std::string> peer_gone() override {
    if (gone_) co_return "closed the connection";
    fixture_asio::steady_timer never(co_await fixture_asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(fixture_asio::use_awaitable);
    co_return std::string();
  }

  std::optional<uint64_t> content_length() const override { return length_; }
  bool chunked() const override { return chunked_; }
  bool finished() const override { return ended_ == Frame::Kind::End; }
  int calls() const { return calls_; }

 private:
  std::vector<std::string> chunks_;
  Frame::Kind last_;
  size_t next_ = 0;
  std::optional<Frame::Kind> ended_;
  std::optional<uint64_t> length_;
  bool chunked_ = false;
  bool gone_ = false;
  int calls_ = 0;
};

// The one test gate: a set of paired devices, every call recorded, and `pair` and `unpair`
// answered as the test told it: at once with the given outcome, or never when none is set (the
// wait is kept for the test to complete or the server to drop). An accepted pairing pairs the
// fingerprint. Counts withdrawn pairing waits.
class TestGate final : public holvane_server::gate::PairingGate {
 public:
  using Fingerprint = holvane_core::protocol::Fingerprint;
  using GateDevice = holvane_server::gate::GateDevice;
  using PairOutcome = holvane_core::protocol::device::PairOutcome;
  using ValidPairRequest = holvane_core::protocol::device::ValidPairRequest;
  using UnpairOutcome = holvane_server::gate::UnpairOutcome;

  struct PairCall {
    ValidPairRequest request;
    Fingerprint fingerprint;
  };

  void add_paired(const Fingerprint& fp, GateDevice device = {.device_id = std::string(32, 'a')}) {
    std::lock_guard lock(mutex_);
    devices_[fp] = std::move(device);
  }
  void remove_paired(const Fingerprint& fp) {
    std::lock_guard lock(mutex_);
    devices_.erase(fp);
  }
  void answer_pairs_with(std::optional<PairOutcome> outcome) {
    std::lock_guard lock(mutex_);
    pair_answer_ = std::move(outcome);
  }
  void answer_unpairs_with(std::optional<UnpairOutcome> outcome) {
    std::lock_guard lock(mutex_);
    unpair_answer_ = outcome;
  }
  void set_desktop_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }

  std::vector<Fingerprint> is_paired_calls() const {
    std::lock_guard lock(mutex_);
    return is_paired_calls_;
  }
  std::vector<Fingerprint> seen_calls() const {
    std::lock_guard lock(mutex_);
    return seen_calls_;
  }
  int seen_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(seen_calls_.size());
  }
  int desktop_name_calls() const {
    std::lock_guard lock(mutex_);
    return name_calls_;
  }
  std::vector<PairCall> pair_calls() const {
    std::lock_guard lock(mutex_);
    return pair_calls_;
  }
  // The waits of `pair` calls made while no answer was set, in order.
  std::vector<holvane_server::gate::Answer<PairOutcome>> held_pair_answers() const {
    std::lock_guard lock(mutex_);
    return held_pairs_;
  }
  int pairs_withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }
  std::vector<Fingerprint> unpair_calls() const {
    std::lock_guard lock(mutex_);
    return unpair_calls_;
  }
  // The waits of `unpair` calls made while no answer was set, in order.
  std::vector<holvane_server::gate::Answer<UnpairOutcome>> held_unpair_answers() const {
    std::lock_guard lock(mutex_);
    return held_unpairs_;
  }
  // Notifications in order, as "name device_id numbers…".
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  holvane_server::gate::Pending<PairOutcome> pair(ValidPairRequest request, const Fingerprint& fp) override {
    auto [pending, answer] = holvane_server::gate::make_pending<PairOutcome>([this] {
      std::lock_guard lock(mutex_);
      ++withdrawn_;
    });
    std::lock_guard lock(mutex_);
    pair_calls_.push_back({std::move(request), fp});
    if (pair_answer_) {
      if (std::holds_alternative<PairOutcome::Accepted>(pair_answer_->value)) devices_[fp] = {.device_id = std::string(32, 'a')};
      answer.complete(*pair_answer_);
    } else {
      held_pairs_.push_back(answer);
    }
    return std::move(pending);
  }
  std::string desktop_name() override {
    std::lock_guard lock(mutex_);
    ++name_calls_;
    return name_;
  }
  bool is_paired(const Fingerprint& fp) override {
    std::lock_guard lock(mutex_);
    is_paired_calls_.push_back(fp);
    return devices_.contains(fp);
  }
  std::optional<GateDevice> device(const Fingerprint& fp) override {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(fp);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  void seen(const Fingerprint& fp) override {
    std::lock_guard lock(mutex_);
    seen_calls_.push_back(fp);
  }
  holvane_server::gate::Pending<UnpairOutcome> unpair(const Fingerprint& fp) override {
    auto [pending, answer] = holvane_server::gate::make_pending<UnpairOutcome>();
    std::lock_guard lock(mutex_);
    unpair_calls_.push_back(fp);
    if (unpair_answer_) {
      answer.complete(*unpair_answer_);
    } else {
      held_unpairs_.push_back(answer);
    }
    return std::move(pending);
  }
  void sync_opened(std::string device_id, uint64_t serial, uint64_t expected) override {
    note("sync_opened " + device_id + " " + std::to_string(serial) + " " + std::to_string(expected));
  }
  void file_received(std::string device_id, uint64_t serial, uint64_t still_expected) override {
    note("file_received " + device_id + " " + std::to_string(serial) + " " + std::to_string(still_expected));
  }
  void sync_closed(std::string device_id, uint64_t serial) override { note("sync_closed " + device_id + " " + std::to_string(serial)); }
  void folder_unavailable(std::string device_id) override { note("folder_unavailable " + device_id); }
  void disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) override {
    note("disk_full " + device_id + " " + folder.native() + " " + std::to_string(free) + " " + std::to_string(total) + " " + std::to_string(required));
  }
  void paths_too_long(std::string device_id) override { note("paths_too_long " + device_id); }

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(text));
  }

  mutable std::mutex mutex_;
  std::map<Fingerprint, GateDevice> devices_;
  std::optional<PairOutcome> pair_answer_;
  std::optional<UnpairOutcome> unpair_answer_;
  std::string name_ = "test desktop";
  std::vector<Fingerprint> is_paired_calls_;
  std::vector<Fingerprint> seen_calls_;
  std::vector<PairCall> pair_calls_;
  std::vector<holvane_server::gate::Answer<PairOutcome>> held_pairs_;
  std::vector<Fingerprint> unpair_calls_;
  std::vector<holvane_server::gate::Answer<UnpairOutcome>> held_unpairs_;
  std::vector<std::string> notices_;
  int withdrawn_ = 0;
  int name_calls_ = 0;
};

// A request as the connection hands it over: the target split at its first '?'.
inline holvane_server::http::Request make_request(std::string method, std::string target, std::optional<holvane_server::gate::PeerDevice> peer) {
  holvane_server::http::Request request;
  request.method = std::move(method);
  request.target = target;
  const size_t mark = target.find('?');
  request.path = target.substr(0, mark);
  if (mark != std::string::npos) request.query = target.substr(mark + 1);
  request.peer = std::move(peer);
  return request;
}

inline holvane_server::gate::PeerDevice loopback_peer(std::optional<holvane_core::protocol::Fingerprint> fingerprint, uint16_t port = 50000) {
  return {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), fingerprint};
}

}  // namespace
