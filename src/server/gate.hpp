// The only way the phone-facing server reaches the desktop: whether a certificate is paired, which
// device, folder and pause state belong to it, pair and unpair requests with their one-shot
// answers, and notifications about sync sessions. Implementations are shared by every connection
// and called from any runtime thread; nothing here may wait for the desktop or call back into the
// server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "server/http.hpp"

namespace holvane_server::gate {

using holvane_core::protocol::Fingerprint;

// A paired device as the desktop sees it.
struct GateDevice {
  std::string device_id;  // 32 lowercase hexadecimal characters; the device's key in the index
  std::optional<std::filesystem::path> folder;
  bool paused = false;  // receiving paused because the folder's disk is nearly full

  friend bool operator==(const GateDevice&, const GateDevice&) = default;
};

using http::PeerDevice;

enum class UnpairOutcome : uint8_t { Acknowledged = 0, Failed = 1 };

namespace detail {

template <class T>
struct OneShot {
  std::mutex mutex;
  std::optional<T> value;
  bool answered = false;
  bool abandoned = false;
  // The parked wait: a timer on the waiter's executor that an answer cancels. The timer's wait is
  // an operation of the io_context, so a wait still parked when the runtime stops is destroyed
  // with it rather than kept alive by this state.
  std::weak_ptr<boost::asio::steady_timer> parked;
  std::optional<boost::asio::any_io_executor> parked_on;
  std::function<void()> on_abandon;
};

}  // namespace detail

template <class T>
class Pending;
template <class T>
class Answer;
template <class T>
std::pair<Pending<T>, Answer<T>> make_pending(std::function<void()> on_abandon = {});

// The desktop's side of a one-shot wait: the first `complete` delivers; later ones, and any after
// the server dropped its Pending, do nothing and give false. Copies share the wait.
template <class T>
class Answer {
 public:
  bool complete(T value) const {
    std::weak_ptr<boost::asio::steady_timer> parked;
    std::optional<boost::asio::any_io_executor> executor;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->answered || state_->abandoned) return false;
      state_->answered = true;
      state_->value = std::move(value);
      parked = state_->parked;
      executor = state_->parked_on;
    }
    if (executor) {
      boost::asio::post(*executor, [parked] {
        if (auto timer = parked.lock()) timer->cancel();
      });
    }
    return true;
  }

 private:
  friend std::pair<Pending<T>, Answer<T>> make_pending<T>(std::function<void()> on_abandon);
  explicit Answer(std::shared_ptr<detail::OneShot<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShot<T>> state_;
};

// The server's side: awaited once, on the awaiting coroutine's executor. Cancelling the wait (for
// instance the losing side of `||`) leaves it unanswered. Dropping it before an answer arrived
// runs the desktop's `on_abandon`, so the desktop can withdraw what it was asked.
template <class T>
class Pending {
 public:
  Pending(Pending&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Pending& operator=(Pending&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { release(); }

  // The answer; throws boost::system::system_error (operation_aborted) when the wait is cancelled.
  boost::asio::awaitable<T> wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) co_return take();
      state_->parked = timer;
      state_->parked_on = executor;
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(state_->mutex);
    state_->parked.reset();
    state_->parked_on.reset();
    if (!state_->value) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return take();
  }

 private:
  friend std::pair<Pending<T>, Answer<T>> make_pending<T>(std::function<void()> on_abandon);
  explicit Pending(std::shared_ptr<detail::OneShot<T>> state) : state_(std::move(state)) {}

  // Under the state's mutex, with a value present.
  T take() {
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

  void release() {
    if (!state_) return;
    std::function<void()> abandon;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->answered && !state_->abandoned) {
        state_->abandoned = true;
        abandon = std::move(state_->on_abandon);
      }
      state_->on_abandon = nullptr;
    }
    state_.reset();
    if (abandon) abandon();
  }

  std::shared_ptr<detail::OneShot<T>> state_;
};

// A new one-shot wait. `on_abandon` runs once, on the thread that drops an unanswered Pending.
template <class T>
std::pair<Pending<T>, Answer<T>> make_pending(std::function<void()> on_abandon) {
  auto state = std::make_shared<detail::OneShot<T>>();
  state->on_abandon = std::move(on_abandon);
  return {Pending<T>(state), Answer<T>(state)};
}

class PairingGate {
 public:
  virtual ~PairingGate() = default;

  // Hands the attempt to the desktop; the answer arrives through the returned wait.
  virtual Pending<holvane_core::protocol::device::PairOutcome> pair(holvane_core::protocol::device::ValidPairRequest request,
                                                                   const Fingerprint& fingerprint) = 0;
  virtual std::string desktop_name() = 0;
  virtual bool is_paired(const Fingerprint& fingerprint) = 0;
  virtual std::optional<GateDevice> device(const Fingerprint& fingerprint) = 0;
  virtual void seen(const Fingerprint& fingerprint) = 0;
  virtual Pending<UnpairOutcome> unpair(const Fingerprint& fingerprint) = 0;
  virtual void sync_opened(std::string device_id, uint64_t serial, uint64_t expected) = 0;
  virtual void file_received(std::string device_id, uint64_t serial, uint64_t still_expected) = 0;
  virtual void sync_closed(std::string device_id, uint64_t serial) = 0;
  virtual void folder_unavailable(std::string device_id) = 0;
  virtual void disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) = 0;
  virtual void paths_too_long(std::string device_id) = 0;
};

// Exactly "/v1/info" or "/v1/pair", the paths open to unpaired peers.
bool is_open_path(std::string_view path);

// Open paths pass untouched. Any other path passes only for a peer whose certificate `is_paired`
// accepts, after `seen`; everyone else gets 401 "not_paired" without running `next`.
boost::asio::awaitable<http::Response> require_paired(PairingGate& gate, http::Request& request, http::Next next);

}  // namespace holvane_server::gate
