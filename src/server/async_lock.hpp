// Asynchronous locks for coroutines on the server's executors: a FIFO mutex with an owned,
// movable guard that any thread may release, a counting semaphore, and timed acquisition.
// Holders and waiters are counted explicitly so owners can tell when nobody uses a lock.
// Nothing here blocks a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

// When a key's entry leaves the map once nobody holds or waits for its lock.
enum class Prune : uint8_t {
  OnRelease,   // as the last holder or waiter lets go
  OnNextLock,  // at the next lock of any key
};

// One FIFO mutex per key. An entry lives while somebody holds or waits for it, and goes at the
// moment `P` names.
template <class Key, Prune P>
class KeyedLocks : public std::enable_shared_from_this<KeyedLocks<Key, P>> {
 public:
  // Proof that one key's lock is held; dropping it releases the lock, then (with OnRelease) the entry.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        key_ = std::move(other.key_);
        owner_ = std::move(other.owner_);
        held_ = std::move(other.held_);
      }
      return *this;
    }
    ~Guard() { release(); }
    const Key& key() const { return key_; }
    // Releases the lock now; later calls do nothing.
    void release() {
      held_.release();
      if (owner_) owner_->release(key_);
      owner_.reset();
    }

   private:
    friend class KeyedLocks;
    Guard(Key key, std::shared_ptr<KeyedLocks> owner, Mutex::Guard held)
        : key_(std::move(key)), owner_(std::move(owner)), held_(std::move(held)) {}
    Key key_;
    std::shared_ptr<KeyedLocks> owner_;
    Mutex::Guard held_;
  };

  static std::shared_ptr<KeyedLocks> make() { return std::make_shared<KeyedLocks>(); }

  // Waits without a time limit, first come first served.
  boost::asio::awaitable<Guard> lock(Key key) { co_return std::move(*co_await take(std::move(key), std::nullopt)); }
  // Waits up to `limit`; nothing when the lock stayed busy.
  boost::asio::awaitable<std::optional<Guard>> lock_for(Key key, std::chrono::steady_clock::duration limit) {
    return take(std::move(key), limit);
  }

  // With OnRelease, removes the key's entry when nobody holds or waits for it.
  void release(const Key& key) {
    if constexpr (P == Prune::OnRelease) {
      std::lock_guard lock(mutex_);
      release_locked(key);
    }
  }
  // Entries in the map (for tests).
  size_t entries() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  // Locks of `key` asked for and not yet held or given up (for tests).
  size_t waiting(const Key& key) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    return it == map_.end() ? 0 : it->second.claims;
  }

 private:
  // A key's mutex and the waits that took it from the map and have not yet ended; they count as
  // waiters before they join the mutex's line.
  struct Entry {
    std::shared_ptr<Mutex> mutex;
    size_t claims = 0;
  };
  static bool idle(const Entry& entry) { return entry.claims == 0 && entry.mutex->users() == 0; }

  boost::asio::awaitable<std::optional<Guard>> take(Key key, std::optional<std::chrono::steady_clock::duration> limit) {
    auto self = this->shared_from_this();
    std::shared_ptr<Mutex> mutex;
    {
      std::lock_guard lock(mutex_);
      if constexpr (P == Prune::OnNextLock) std::erase_if(map_, [](const auto& item) { return idle(item.second); });
      Entry& entry = map_[key];
      if (!entry.mutex) entry.mutex = Mutex::make();
      ++entry.claims;
      mutex = entry.mutex;
    }
    // Ends the claim however the wait ends, a dropped coroutine included.
    struct Claim {
      KeyedLocks& locks;
      const Key& key;
      ~Claim() { locks.unclaim(key); }
    };
    std::optional<Mutex::Guard> held;
    {
      const Claim claim{*this, key};
      if (limit) {
        held = co_await mutex->lock_for(*limit);
      } else {
        held = co_await mutex->lock();
      }
    }
    if (!held) co_return std::nullopt;
    co_return Guard(std::move(key), std::move(self), std::move(*held));
  }

  void unclaim(const Key& key) {
    std::lock_guard lock(mutex_);
    if (const auto it = map_.find(key); it != map_.end() && it->second.claims > 0) --it->second.claims;
    if constexpr (P == Prune::OnRelease) release_locked(key);
  }
  void release_locked(const Key& key) {
    if (const auto it = map_.find(key); it != map_.end() && idle(it->second)) map_.erase(it);
  }

  mutable std::mutex mutex_;
  std::map<Key, Entry> map_;
};

}  // namespace holvane_server::async_lock
