/*
 * Settles a waiting pair request; an answer dropped while armed runs `abandon_` only if its
 * `complete` returns true.
 */
#include "desktop/shell/waits.hpp"

namespace holvane_desktop::shell::bridge {

PairAnswer::~PairAnswer() {
  if (armed_ && answer_ && answer_->complete(Outcome{Outcome::Unavailable{}}) && abandon_) abandon_();
}

void PairAnswer::send(Outcome outcome) {
  armed_ = false;
  if (answer_) answer_->complete(std::move(outcome));
  answer_.reset();
}

}  // namespace holvane_desktop::shell::bridge
