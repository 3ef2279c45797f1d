// The gate bridge's waits for the desktop: how long they last, and the UI thread's end of a
// waiting pair request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "core/protocol/device.hpp"
#include "server/gate.hpp"

namespace holvane_desktop::shell::bridge {

// How long a pair request waits for the user's answer, and an unpair request for its acknowledgement.
struct WaitLimits {
  std::chrono::milliseconds pair{65'000};
  std::chrono::milliseconds unpair{10'000};
};

// The UI thread's end of one waiting pair request. Move-only. Dropped without an answer, it ends
// the wait with "unavailable" and runs `abandon` (which posts the abandon of its pending id).
class PairAnswer {
 public:
  using Outcome = holvane_core::protocol::device::PairOutcome;

  PairAnswer(holvane_server::gate::Answer<Outcome> answer, std::move_only_function<void()> abandon)
      : answer_(std::move(answer)), abandon_(std::move(abandon)) {}
  PairAnswer(PairAnswer&& other) noexcept
      : answer_(std::move(other.answer_)), abandon_(std::move(other.abandon_)), armed_(std::exchange(other.armed_, false)) {}
  PairAnswer& operator=(PairAnswer&&) = delete;
  ~PairAnswer();

  // Sends the core's outcome; dropped when the wait has already ended.
  void send(Outcome outcome);

 private:
  std::optional<holvane_server::gate::Answer<Outcome>> answer_;
  std::move_only_function<void()> abandon_;
  bool armed_ = true;
};

}  // namespace holvane_desktop::shell::bridge
