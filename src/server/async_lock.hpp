// Asynchronous locks for coroutines on the server's executors: a FIFO mutex with an owned,
// movable guard that any thread may release, a counting semaphore, and timed acquisition.
// Holders and waiters are counted explicitly so owners can tell when nobody uses a lock.
// Nothing here blocks a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace holvane_server::async_lock {

class Semaphore;

// A counting semaphore; waiters are served in the order they began to wait.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // One permit, returned when dropped (from any thread).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Semaphore> owner_;
  };

  static std::shared_ptr<Semaphore> make(size_t permits);

  // Waits without a time limit. A waiter resumes on its own coroutine's executor; a cancelled wait
  // (for instance the losing side of `||`) throws operation_aborted and takes no permit.
  boost::asio::awaitable<Permit> acquire();
  // Gives up after `limit`: nothing when the wait ran out.
  boost::asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration limit);
  // Holders plus waiters.
  size_t users() const;

  struct State;  // implementation detail
  explicit Semaphore(std::shared_ptr<State> state);

 private:
  // Waits in line, without a limit when `limit` is empty.
  boost::asio::awaitable<std::optional<Permit>> take(std::optional<std::chrono::steady_clock::duration> limit);
  std::shared_ptr<State> state_;
};

// A FIFO mutex: a semaphore of one permit.
class Mutex {
 public:
  using Guard = Semaphore::Permit;
  static std::shared_ptr<Mutex> make();
  boost::asio::awaitable<Guard> lock() { return sem_->acquire(); }
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::steady_clock::duration limit) {
    return sem_->acquire_for(limit);
  }
  size_t users() const { return sem_->users(); }

  explicit Mutex(std::shared_ptr<Semaphore> sem) : sem_(std::move(sem)) {}

 private:
  std::shared_ptr<Semaphore> sem_;
};

}  // namespace holvane_server::async_lock
