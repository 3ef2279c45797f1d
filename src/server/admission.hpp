// Connection admission: at most 64 connections in all, 16 not known to come from a paired phone,
// and 4 such from one IP address. A ticket holds one admitted connection's counts until it ends.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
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

// One admitted connection's slot; released on destruction. Never copied.
class Ticket {
 public:
  Ticket(std::shared_ptr<Admission> admission, boost::asio::ip::address ip);
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  // Gives back the unpaired counts once the peer is known to be paired; later calls do nothing.
  void mark_paired();
  bool paired() const { return paired_; }

 private:
  std::shared_ptr<Admission> admission_;  // null once moved from
  boost::asio::ip::address ip_;
  bool paired_ = false;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  static std::shared_ptr<Admission> create(size_t max_total = 64, size_t max_unpaired = 16, size_t max_unpaired_per_ip = 4);

  // The ticket with the counts already raised, or why the connection may not proceed.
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
};

}  // namespace holvane_server::admission
