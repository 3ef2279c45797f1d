/*
 * Holds back progress views with one kept view and a single-shot timer. `offer` fills the slot,
 * and the timer's callback is to empty it through `flush`; each render restarts the interval and
 * stops the timer.
 */
#include "desktop/shell/view_pace.hpp"

#include <QtCore/QTimer>

#include <algorithm>
#include <utility>

#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::shell {

// Defined here because the header only declares QTimer, and destroying the `unique_ptr` needs the
// full type.
ViewPace::ViewPace() = default;
ViewPace::~ViewPace() = default;

void ViewPace::offer(Window& window, app::ViewModel view) {
  const auto now = std::chrono::steady_clock::now();
  if (!kept_ && (!last_shown_ || now - *last_shown_ >= kInterval)) {
    window.render(view);
    shown();
    return;
  }
  kept_ = std::move(view);
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    // Never early: a coarse timer may fire up to 5 % before its time.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
      bridge::guarded("showing the newest view", [this] {
        if (due_) due_();
      });
    });
  }
  if (!timer_->isActive()) {
    // `last_shown_` is set whenever a view is kept. With a render at 0 ms, a view at 30 ms waits
    // 70 ms; one at 60 ms replaces it without moving the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*last_shown_ + kInterval - now);
    timer_->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  }
}

void ViewPace::show(Window& window, const app::ViewModel& view) {
  kept_.reset();
  window.render(view);
  shown();
}

void ViewPace::flush(Window& window) {
  if (!kept_) return;
  std::optional<app::ViewModel> view = std::exchange(kept_, std::nullopt);
  window.render(*view);
  shown();
}

void ViewPace::stop() {
  kept_.reset();
  timer_.reset();
}

void ViewPace::shown() {
  last_shown_ = std::chrono::steady_clock::now();
  if (timer_) timer_->stop();
}

}  // namespace holvane_desktop::shell
