/*
 * Keeps the counts of live connections under one mutex and hands out each slot as a ticket that
 * gives its counts back when destroyed. `admit` checks the limits and raises the counts in one
 * locked step, and `mark_paired` lowers the unpaired ones early. A ticket that yields puts an
 * entry in a list from which `admit` may take its slot. `admit` then lowers the counts itself and
 * sets `given_up`, so the ticket's destructor does not lower them twice.
 */
#include "server/admission.hpp"

#include <algorithm>
#include <utility>

namespace holvane_server::admission {

namespace {

void saturating_decrement(size_t& count) {
  if (count > 0) --count;
}

}  // namespace

void State::release_unpaired(const boost::asio::ip::address& ip) {
  saturating_decrement(unpaired);
  const auto it = per_ip.find(ip);
  if (it == per_ip.end()) return;
  // The count before lowering decides: 1 drops to 0 and the entry goes, 2 drops to 1 and it stays.
  const size_t before = it->second;
  saturating_decrement(it->second);
  if (before <= 1) per_ip.erase(it);
}

std::string_view debug_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::Total:
      return "Total";
    case Refusal::Unpaired:
      return "Unpaired";
    case Refusal::PerIp:
      return "PerIp";
  }
  return "Total";
}

Ticket::Ticket(std::shared_ptr<Admission> admission, boost::asio::ip::address ip) : admission_(std::move(admission)), ip_(std::move(ip)) {}

// The source is left with a null admission, so its destructor releases nothing; the list iterator
// stays valid when copied.
Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), ip_(other.ip_), paired_(other.paired_), yielding_(other.yielding_) {}

Ticket::~Ticket() {
  if (!admission_) return;
  // Declared before the lock, so it is destroyed after the unlock and whatever the callback
  // captured is not torn down under the mutex.
  std::function<void()> end;
  std::lock_guard lock(admission_->mutex_);
  if (yielding_) {
    const bool given_up = (*yielding_)->given_up;
    end = std::move((*yielding_)->end);  // dropped after the lock
    admission_->yielding_.erase(*yielding_);
    if (given_up) return;
  }
  saturating_decrement(admission_->state_.total);
  if (!paired_) admission_->state_.release_unpaired(ip_);
}

void Ticket::mark_paired() {
  // A yielding slot may already have been given up, and lowering its unpaired counts here would
  // lower them twice.
  if (paired_ || !admission_ || yielding_) return;
  paired_ = true;
  std::lock_guard lock(admission_->mutex_);
  admission_->state_.release_unpaired(ip_);
}

void Ticket::yield_to_newcomers(std::function<void()> end) {
  if (paired_ || !admission_ || yielding_) return;
  std::lock_guard lock(admission_->mutex_);
  yielding_ = admission_->yielding_.insert(admission_->yielding_.end(), Yielding{ip_, std::move(end)});
}

std::shared_ptr<Admission> Admission::create(size_t max_total, size_t max_unpaired, size_t max_unpaired_per_ip) {
  return std::shared_ptr<Admission>(new Admission(max_total, max_unpaired, max_unpaired_per_ip));
}

std::variant<Ticket, Refusal> Admission::admit(const boost::asio::ip::address& ip) {
  std::function<void()> end;
  {
    std::lock_guard lock(mutex_);
    const auto it = state_.per_ip.find(ip);
    const size_t from_ip = it == state_.per_ip.end() ? 0 : it->second;
    std::optional<Refusal> refusal;
    if (state_.total >= max_total_) {
      refusal = Refusal::Total;
    } else if (state_.unpaired >= max_unpaired_) {
      refusal = Refusal::Unpaired;
    } else if (from_ip >= max_unpaired_per_ip_) {
      refusal = Refusal::PerIp;
    }
    if (refusal) {
      // Giving up one unpaired slot lowers every count that is at its limit; the address's own
      // count only when the slot is of that address.
      const bool same_address = from_ip >= max_unpaired_per_ip_;
      // The address's own count decides, not `refusal`: at 64 in all with 4 from this address the
      // refusal is Total, yet only a slot of the same address makes room under both limits.
      const auto room = std::ranges::find_if(yielding_, [&](const Yielding& y) { return !y.given_up && (!same_address || y.ip == ip); });
      if (room == yielding_.end()) return *refusal;
      // The entry stays in the list because its ticket still holds an iterator to it; the flag
      // keeps a second newcomer from taking the same slot.
      room->given_up = true;
      end = std::move(room->end);
      saturating_decrement(state_.total);
      state_.release_unpaired(room->ip);
    }
    ++state_.total;
    ++state_.unpaired;
    ++state_.per_ip[ip];
  }
  // The callback may end in the old ticket's destructor, which locks the same non-recursive mutex.
  if (end) end();
  return std::variant<Ticket, Refusal>(std::in_place_type<Ticket>, shared_from_this(), ip);
}

State Admission::counts() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace holvane_server::admission
