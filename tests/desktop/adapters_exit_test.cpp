/*
 * Checks that EventLoopExit::exit() ends a Qt event loop with code 0, whether it is asked before
 * the loop runs or from another thread, and that it only logs when there is no loop to end. App
 * supplies the application object and opens the loop handle that the exit goes through.
 */
#include "desktop/adapters/exit.hpp"

#include <thread>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/shell/event_loop.hpp"

using holvane_desktop::adapters::exit::EventLoopExit;

namespace {

// An application object for one test; the fallback timer ends a loop that was never asked to.
struct App {
  int argc = 1;
  char name[8] = "holvane";
  char* argv[2] = {name, nullptr};
  // QCoreApplication keeps a reference to argc and the argv pointer, so both are declared before
  // it and outlive it.
  QCoreApplication app{argc, argv};
  // The loop handle that the exit is queued through, open while the application object exists.
  struct Loop {
    Loop() { holvane_desktop::shell::bridge::open_event_loop(); }
    ~Loop() { holvane_desktop::shell::bridge::end_event_loop(); }
  } loop;

  int run() {
    // Code 7 differs from the 0 that the tests expect, so a lost exit request fails after 10 s
    // instead of hanging.
    QTimer::singleShot(10'000, &app, [] { QCoreApplication::exit(7); });
    return QCoreApplication::exec();
  }
};

}  // namespace

TEST(EventLoopExit, WithoutAnEventLoopOnlyLogs) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  holvane_base::log::ScopedCapture capture;
  EventLoopExit().exit();
  const auto events = capture.with_message("the event loop has ended already");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, holvane_base::log::Level::Debug);
  EXPECT_EQ(events[0].field("error"), "no event loop exists");
}

TEST(EventLoopExit, AskedBeforeTheLoopRunsEndsItOnceItRuns) {
  App app;
  EventLoopExit().exit();
  EXPECT_EQ(app.run(), 0);
}

TEST(EventLoopExit, EndsTheLoopFromAnotherThread) {
  App app;
  std::thread caller;
  // The timer fires inside exec(), so the thread asks while the loop is really running.
  QTimer::singleShot(0, &app.app, [&] { caller = std::thread([] { EventLoopExit().exit(); }); });
  EXPECT_EQ(app.run(), 0);
  caller.join();
}

TEST(EventLoopExit, AfterTheLoopEndedOnlyLogs) {
  App app;
  holvane_desktop::shell::bridge::end_event_loop();
  holvane_base::log::ScopedCapture capture;
  EventLoopExit().exit();
  const auto events = capture.with_message("the event loop has ended already");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "the event loop has ended");
}
