#include "server/async_lock.hpp"

#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace holvane_server::async_lock {

namespace asio = boost::asio;

namespace {

// One coroutine in line. It lives in the waiting coroutine's frame; its timer is the wait, and a
// releaser hands over a permit by marking it granted and cancelling the timer, which resumes the
// coroutine on its own executor. Every touch of the timer after the wait began, and every field,
// is under the semaphore's mutex.
struct Waiter {
  asio::steady_timer* timer = nullptr;
  std::list<Waiter*>::iterator place;
  bool queued = false;
  bool granted = false;  // a permit was handed over
  bool taken = false;    // the coroutine turned it into a Permit
};

}  // namespace

struct Semaphore::State {
  explicit State(size_t permits) : available(permits) {}

  std::mutex mutex;
  size_t available;
  size_t holders = 0;  // permits given out, including those handed to a waiter not yet resumed
  std::list<Waiter*> queue;

  // Gives one held permit back: to the first waiter, else to the pool. Under `mutex`.
  void give_back_locked() {
    if (queue.empty()) {
      --holders;
      ++available;
      return;
    }
    Waiter* next = queue.front();
    queue.pop_front();
    next->queued = false;
    next->granted = true;
    boost::system::error_code ignored;
    next->timer->cancel(ignored);
  }

  void give_back() {
    std::lock_guard lock(mutex);
    give_back_locked();
  }
};

namespace {

// Leaves the line when the waiting coroutine ends in any way, its frame destroyed unresumed
// included; a permit handed over but never taken goes on to the next in line.
class Leave {
 public:
  Leave(Semaphore::State& state, Waiter& waiter) : state_(state), waiter_(waiter) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() {
    std::lock_guard lock(state_.mutex);
    if (waiter_.queued) {
      state_.queue.erase(waiter_.place);
      waiter_.queued = false;
    } else if (waiter_.granted && !waiter_.taken) {
      waiter_.taken = true;
      state_.give_back_locked();
    }
  }

 private:
  Semaphore::State& state_;
  Waiter& waiter_;
};

}  // namespace

Semaphore::Permit::Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!owner_) return;
  const auto owner = std::move(owner_);
  owner_.reset();
  owner->state_->give_back();
}

std::shared_ptr<Semaphore> Semaphore::make(size_t permits) {
  return std::make_shared<Semaphore>(std::make_shared<State>(permits));
}

Semaphore::Semaphore(std::shared_ptr<State> state) : state_(std::move(state)) {}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto permit = co_await take(std::nullopt);
  co_return std::move(*permit);
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_for(std::chrono::steady_clock::duration limit) {
  return take(limit);
}

size_t Semaphore::users() const {
  std::lock_guard lock(state_->mutex);
  return state_->holders + state_->queue.size();
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::take(std::optional<std::chrono::steady_clock::duration> limit) {
  auto self = shared_from_this();
  State& state = *state_;
  bool free_now = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.available > 0 && state.queue.empty()) {
      --state.available;
      ++state.holders;
      free_now = true;
    }
  }
  if (free_now) co_return Permit(std::move(self));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  Waiter waiter;
  waiter.timer = &timer;
  const Leave leave(state, waiter);

  // The wait starts and the waiter joins the line under one lock, so no hand-over is missed.
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&state, &waiter, &timer](auto handler) {
        std::lock_guard lock(state.mutex);
        timer.async_wait(std::move(handler));
        if (state.available > 0 && state.queue.empty()) {
          --state.available;
          ++state.holders;
          waiter.granted = true;
          boost::system::error_code ignored;
          timer.cancel(ignored);
          return;
        }
        state.queue.push_back(&waiter);
        waiter.place = std::prev(state.queue.end());
        waiter.queued = true;
      },
      token);

  {
    std::lock_guard lock(state.mutex);
    // A hand-over that raced the time-out wins: the permit is taken, not lost.
    if (waiter.granted) {
      waiter.taken = true;
    } else if (waiter.queued) {
      state.queue.erase(waiter.place);
      waiter.queued = false;
    }
  }
  if (waiter.taken) co_return Permit(std::move(self));
  // Only a hand-over cancels the timer from our side; any other abort is the coroutine's own.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

std::shared_ptr<Mutex> Mutex::make() { return std::make_shared<Mutex>(Semaphore::make(1)); }

}  // namespace holvane_server::async_lock
