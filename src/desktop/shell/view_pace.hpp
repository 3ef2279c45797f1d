// Paces the views that a phone's progress makes the core render. The core renders once for every
// file received, and one redraw of the window costs milliseconds of CPU, more than receiving a
// small file: the first such view is shown at once, later ones at most once an interval, and the
// newest is always shown at the interval's end. Every other view is shown at once, and anything
// else that touches the window first shows a kept view, so the window never sees the effects out
// of the order the core produced them in. UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/app/view_model.hpp"
#include "desktop/shell/window.hpp"

class QTimer;

namespace holvane_desktop::shell {

class ViewPace {
 public:
  // Ten views a second: a card's count is never older than this.
  static constexpr std::chrono::milliseconds kInterval{100};

  ViewPace();
  ~ViewPace();
  ViewPace(const ViewPace&) = delete;
  ViewPace& operator=(const ViewPace&) = delete;

  // What runs when a kept view is due; it is to call `flush`. Set once, before the first `offer`.
  void on_due(std::function<void()> due) { due_ = std::move(due); }

  // A view from a progress report: shown at once when no view was shown during the last interval,
  // otherwise kept in place of an older kept one until the interval ends.
  void offer(Window& window, app::ViewModel view);
  // Any other view: shown at once; a kept view is older and is dropped.
  void show(Window& window, const app::ViewModel& view);
  // Shows the kept view now, if there is one.
  void flush(Window& window);
  // Drops the kept view and the timer: nothing is shown after this (the shutdown).
  void stop();

 private:
  void shown();

  std::function<void()> due_;
  std::optional<app::ViewModel> kept_;
  std::unique_ptr<QTimer> timer_;  // made with the first kept view, on the UI thread
  std::optional<std::chrono::steady_clock::time_point> last_shown_;
};

}  // namespace holvane_desktop::shell
