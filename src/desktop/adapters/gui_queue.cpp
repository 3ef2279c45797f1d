/*
 * Posts a callable to the application object's thread as a queued Qt call, with one process-wide
 * mutex shared by the posting and the running side.
 */
#include "desktop/adapters/gui_queue.hpp"

#include <mutex>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace holvane_desktop::adapters::gui_queue {

namespace {

std::mutex& handoff() {
  static auto* m = new std::mutex;  // never destroyed: other threads may queue during exit
  return *m;
}

}  // namespace

void queue(QCoreApplication* app, std::function<void()> work) {
  std::lock_guard posting(handoff());
  QMetaObject::invokeMethod(
      app,
      [work = std::move(work)] {
        { std::lock_guard seen(handoff()); }
        // The mutex is free again here, so work may itself call queue.
        work();
      },
      Qt::QueuedConnection);
}

}  // namespace holvane_desktop::adapters::gui_queue
