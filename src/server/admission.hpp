// Connection admission: at most 64 connections in all, 16 not known to come from a paired phone,
// and 4 such from one IP address. A ticket holds one admitted connection's counts until it ends,
// or, once it yields, until a newcomer the limits would refuse takes them.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace holvane_server::admission {

// The live counts; an address whose count reaches zero has no entry.
struct State {
  std::map<boost::asio::ip::address, size_t> per_ip;
  size_t total = 0;
  size_t unpaired = 0;

  void release_unpaired(const boost::asio::ip::address& ip);
};

enum class Refusal : uint8_t { Total, Unpaired, PerIp };

// "Total", "Unpaired", "PerIp".
std::string_view debug_text(Refusal refusal);

class Admission;

// An unpaired slot that yields to newcomers, in the order the slots began to yield.
struct Yielding {
  boost::asio::ip::address ip;
  std::function<void()> end;
  bool given_up = false;  // its counts went to a newcomer
};

// One admitted connection's slot; released on destruction. Never copied.
class Ticket {
 public:
  Ticket(std::shared_ptr<Admission> admission, boost::asio::ip::address ip);
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  // Gives back the unpaired counts once the peer is known to be paired; later calls, and calls on a
  // yielding ticket, do nothing.
  void mark_paired();
  bool paired() const { return paired_; }

  // From now on the slot of an unpaired ticket goes to a newcomer that the limits would otherwise
  // refuse, the slot that began to yield first going first: its counts are given back at once and
  // `end` is called, outside the lock, on the thread admitting the newcomer. A paired ticket keeps
  // its slot; later calls do nothing.
  void yield_to_newcomers(std::function<void()> end);

 private:
  std::shared_ptr<Admission> admission_;  // null once moved from
  boost::asio::ip::address ip_;
  bool paired_ = false;
  std::optional<std::list<Yielding>::iterator> yielding_;  // its entry in the admission's line
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  static std::shared_ptr<Admission> create(size_t max_total = 64, size_t max_unpaired = 16, size_t max_unpaired_per_ip = 4);

  // The ticket with the counts already raised, or why the connection may not proceed. Where the
  // limits refuse it, the oldest yielding slot that makes room (one of the same address when the
  // address is full) is given up to it instead.
  std::variant<Ticket, Refusal> admit(const boost::asio::ip::address& ip);

  State counts() const;

 private:
  friend class Ticket;
  Admission(size_t max_total, size_t max_unpaired, size_t max_unpaired_per_ip)
      : max_total_(max_total), max_unpaired_(max_unpaired), max_unpaired_per_ip_(max_unpaired_per_ip) {}
  const size_t max_total_;
  const size_t max_unpaired_;
  const size_t max_unpaired_per_ip_;
  mutable std::mutex mutex_;
  State state_;
  std::list<Yielding> yielding_;  // oldest first; an entry leaves when its ticket ends
};

}  // namespace holvane_server::admission
