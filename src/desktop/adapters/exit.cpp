#include "desktop/adapters/exit.hpp"

#include <QtCore/QCoreApplication>

#include "base/log.hpp"
#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::adapters::exit {

namespace {
constexpr std::string_view kTarget = "holvane_desktop::adapters::exit";
}

void EventLoopExit::exit() const {
  std::string_view error;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    error = "no event loop exists";
  } else if (QCoreApplication::closingDown() || !shell::bridge::post_closure([] { QCoreApplication::exit(0); })) {
    // Queued on the loop's own thread: exit() acts on running loops only, and the queued call runs
    // inside one however early it was asked for. Unlike quit(), it asks no window to close.
    error = "the event loop has ended";
  } else {
    return;
  }
  holvane_base::log::debug(kTarget, "the event loop has ended already", {{"error", holvane_base::log::ErrorText{error}}});
}

}  // namespace holvane_desktop::adapters::exit
