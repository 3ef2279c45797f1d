#include "desktop/adapters/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "base/log.hpp"
#include "desktop/adapters/child.hpp"
#include "desktop/adapters/x11.hpp"
#include "desktop/shell/event_loop.hpp"
#include "support.hpp"
#include "support/xvfb.hpp"

namespace child = holvane_desktop::adapters::child;
namespace x11 = holvane_desktop::adapters::x11;
using holvane_desktop::adapters::clipboard::ThreadClipboard;

namespace {

constexpr auto kLimit = std::chrono::seconds(10);
// The whole child run: an X server, Qt and several clipboard reads, slow under the sanitizers.
constexpr auto kChildLimit = std::chrono::seconds(120);

struct Output {
  std::string text;
  int status = -1;
};

// Runs a program to its end while this thread keeps serving the X selection it may ask us for.
// Its stdout is captured; it is killed when it runs past the limit.
Output run_pumping(const std::string& program, std::vector<std::string> argv) {
  Output out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return out;
  child::Spawn spec;
  spec.program = program;
  spec.argv = std::move(argv);
  spec.stdout_fd = fds[1];
  const auto pid = child::spawn(spec);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  int status = 0;
  bool ended = false;
  while (!ended) {
    QCoreApplication::processEvents();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
    ended = ::waitpid(*pid, &status, WNOHANG) == *pid;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      child::wait_for(*pid);
      break;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (ended && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// Another application that copies `text` and holds the clipboard until it is ended by its pid.
class OtherOwner {
 public:
  OtherOwner(const std::filesystem::path& dir, const std::string& text) {
    const auto file = dir / "other.txt";
    std::ofstream(file) << text;
    child::Spawn spec;
    spec.program = "/usr/bin/xclip";
    spec.argv = {"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()};
    if (auto pid = child::spawn(spec)) pid_ = *pid;
  }
  ~OtherOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      child::wait_for(pid_);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Another application on a connection of its own, with a window of its own to take the
// clipboard on.
class Taker {
 public:
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  bool ready() const { return clipboard_ != XCB_ATOM_NONE; }
  bool owns() {
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    const bool owner = reply != nullptr && reply->owner == window_;
    std::free(reply);
    return owner;
  }

 protected:
  explicit Taker(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    clipboard_ = x11::intern(c_, "CLIPBOARD");
  }
  ~Taker() {
    for (auto* event : pending_) std::free(event);
    xcb_disconnect(c_);
  }

  // The server's time now, from the notice of a property change on the window; other events
  // wait in `pending_`.
  xcb_timestamp_t server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && reinterpret_cast<xcb_property_notify_event_t*>(event)->window == window_) {
        const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        std::free(event);
        return time;
      }
      pending_.push_back(event);
    }
    return XCB_CURRENT_TIME;
  }
  // Takes the clipboard at a time later than any before this call, and gives that time: Qt lets
  // the clipboard go only to an owner whose time is later than its own.
  xcb_timestamp_t take() {
    const xcb_timestamp_t now = server_time();
    xcb_timestamp_t later = now;
    while (later == now) later = server_time();
    xcb_set_selection_owner(c_, window_, clipboard_, later);
    xcb_flush(c_);
    return later;
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  std::vector<xcb_generic_event_t*> pending_;
};

// Takes the clipboard and never answers a request for its content, so a reader would wait for it.
// It counts the requests that reach it.
class SilentOwner : public Taker {
 public:
  explicit SilentOwner(const std::string& display) : Taker(display) {
    if (ready()) take();
  }
  // The selection requests that have reached it; everything the server sent it before this call
  // is counted.
  int requests() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) pending_.push_back(event);
    for (auto* event : std::exchange(pending_, {})) {
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) ++requests_;
      std::free(event);
    }
    return requests_;
  }

 private:
  int requests_ = 0;
};

// A clipboard manager: it holds the clipboard, answers requests for its text and for the time it
// took the clipboard (TIMESTAMP), and watches the windows that ask. When told, the user copies a
// newer text through it while a read is under way: it takes the clipboard again, on the same
// window, before it answers that read with the text it had. The test serves its requests by
// calling `serve`.
class Manager : public Taker {
 public:
  Manager(const std::string& display, std::string text) : Taker(display), text_(std::move(text)) {
    if (ready()) taken_ = take();
  }

  void copy_during_read(std::string newer) { newer_ = std::move(newer); }

  // Answers the requests that have come.
  void serve() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) pending_.push_back(event);
    while (!pending_.empty()) {
      for (auto* event : std::exchange(pending_, {})) handle(event);
    }
    xcb_flush(c_);
  }
  // A window that asked has gone, with the connection of the reader that made it: everything that
  // reader sent has been handled.
  bool reader_gone() const { return reader_gone_; }

 private:
  void handle(xcb_generic_event_t* event) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_DESTROY_NOTIFY) reader_gone_ = true;
    if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
    std::free(event);
  }
  void answer(const xcb_selection_request_event_t& request) {
    const uint32_t watch = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &watch);
    xcb_atom_t property = request.property;
    if (request.target == x11::intern(c_, "TIMESTAMP")) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, x11::intern(c_, "INTEGER"), 32, 1, &taken_);
    } else if (request.target == x11::intern(c_, "UTF8_STRING")) {
      const std::string answered = text_;
      if (newer_) {
        text_ = *std::exchange(newer_, std::nullopt);
        taken_ = take();
      }
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<uint32_t>(answered.size()), answered.data());
    } else {
      property = XCB_ATOM_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  }

  std::string text_;
  std::optional<std::string> newer_;
  xcb_timestamp_t taken_ = XCB_CURRENT_TIME;
  bool reader_gone_ = false;
};

// While it lives, the address space has room for little more than the process already uses:
// no new thread's stack fits.
class NoRoomForAThread {
 public:
  NoRoomForAThread() {
    if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
    std::ifstream status("/proc/self/status");
    uint64_t kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) kib = std::stoull(line.substr(7));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>((kib + 1024) * 1024);
    ok_ = kib > 0 && (saved_.rlim_cur == RLIM_INFINITY || lowered.rlim_cur < saved_.rlim_cur) && ::setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~NoRoomForAThread() {
    if (ok_) ::setrlimit(RLIMIT_AS, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// An X server and a QGuiApplication on it, for one test.
class X11 {
 public:
  X11() {
    if (x_.display().empty()) return;
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    holvane_desktop::shell::bridge::open_event_loop();  // calls from other threads are queued through it
  }
  ~X11() {
    if (app_) holvane_desktop::shell::bridge::end_event_loop();
    app_.reset();
  }
  bool ready() const { return app_ != nullptr; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& display() const { return x_.display(); }
  // A round trip on Qt's own connection: the server has handled every request Qt sent before.
  void sync() {
    xcb_connection_t* c = app_->nativeInterface<QNativeInterface::QX11Application>()->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // The clipboard's content in a target, as another application reads it.
  std::optional<std::string> read(const std::string& target) {
    const Output out = run_pumping("/usr/bin/xclip", {"xclip", "-selection", "clipboard", "-t", target, "-o"});
    if (out.status != 0) return std::nullopt;
    return out.text;
  }
  void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  bool lost_ownership() {
    return test_support::eventually([&] {
      QCoreApplication::processEvents();
      return !QGuiApplication::clipboard()->ownsClipboard();
    });
  }

 private:
  test_support::Xvfb x_{{.program = "/usr/bin/Xvfb", .screen = "320x240x24", .limit = kLimit}};
  test_support::TempDir dir_;
  int argc_ = 1;
  char name_[8] = "holvane";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

constexpr const char* kChildMark = "HOLVANE_X11_TEST_CHILD";

// Runs the current test again in a fresh process of this program, where `body` gets the X server.
void in_x11_child(const std::function<void(X11&)>& body) {
  if (std::getenv(kChildMark) != nullptr) {
    X11 x11;
    ASSERT_TRUE(x11.ready()) << "Xvfb did not start";
    body(x11);
    return;
  }
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xclip")) {
    GTEST_SKIP() << "needs Xvfb and xclip";
  }
  const test_support::ChildRun run = test_support::run_test_in_child({{kChildMark, "1"}}, kChildLimit);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace

TEST(ClipboardOnX11, OffersTheTextWithThePasswordManagerHint) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("483 915");
    const auto targets = x.read("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
    EXPECT_EQ(x.read("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(x.read("UTF8_STRING"), "483 915");
    // The primary selection is left alone.
    EXPECT_NE(QGuiApplication::clipboard()->text(QClipboard::Selection), "483 915");
  });
}

// Only the exact text remembered is cleared: other texts, trailing spaces and case are different.
TEST(ClipboardOnX11, ClearsOnlyTheExactTextItPutThere) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("abc");
    for (const char* other : {"abc ", "ABC", "ab", ""}) {
      clipboard.clear_if(other);
      EXPECT_EQ(x.read("UTF8_STRING"), "abc") << '"' << other << '"';
    }
    clipboard.clear_if("abc");
    x.settle();
    EXPECT_EQ(x.read("UTF8_STRING"), std::nullopt);

    clipboard.set_text("first");
    clipboard.set_text("second");
    clipboard.clear_if("first");
    EXPECT_EQ(x.read("UTF8_STRING"), "second");
  });
}

// Another application's copy of another text is left alone, and the text is forgotten: a later
// copy of the same text by someone else is not cleared either.
TEST(ClipboardOnX11, LeavesAnotherApplicationsCopyAlone) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("A-code");
    {
      OtherOwner other(x.dir(), "X-text");
      ASSERT_TRUE(x.lost_ownership());
      clipboard.clear_if("A-code");
      EXPECT_EQ(x.read("UTF8_STRING"), "X-text");
    }
    OtherOwner again(x.dir(), "A-code");
    ASSERT_TRUE(test_support::eventually([&] { return x.read("UTF8_STRING") == "A-code"; }));
    clipboard.clear_if("A-code");
    EXPECT_EQ(x.read("UTF8_STRING"), "A-code");
  });
}

// A clipboard manager takes the clipboard over with the same text: that copy is cleared too.
TEST(ClipboardOnX11, ClearsTheSameTextHeldByAnotherOwner) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("A-code");
    OtherOwner manager(x.dir(), "A-code");
    ASSERT_TRUE(x.lost_ownership());
    clipboard.clear_if("A-code");
    EXPECT_TRUE(test_support::eventually([&] { return x.read("UTF8_STRING") == std::nullopt; }));
  });
}

// Clears the manager's copy of the code and waits until the read has ended; true when the manager
// still holds the clipboard then.
bool manager_keeps_the_clipboard(X11& x, bool copy_meanwhile) {
  ThreadClipboard clipboard;
  clipboard.set_text("A-code");
  Manager manager(x.display(), "A-code");
  EXPECT_TRUE(x.lost_ownership());
  if (copy_meanwhile) manager.copy_during_read("B-text");
  clipboard.clear_if("A-code");
  EXPECT_TRUE(test_support::eventually([&] {
    QCoreApplication::processEvents();
    manager.serve();
    return manager.reader_gone();
  }));
  return manager.owns();
}

// Clearing through a manager names the time the manager took the clipboard: its copy of the code
// is cleared, but a copy that the user makes through the same manager while the read is under way
// is not cleared with it.
TEST(ClipboardOnX11, ClearingThroughAManagerClearsItsCopyOfTheCode) {
  in_x11_child([](X11& x) { EXPECT_FALSE(manager_keeps_the_clipboard(x, false)); });
}
TEST(ClipboardOnX11, ClearingThroughAManagerSparesACopyMadeDuringTheRead) {
  in_x11_child([](X11& x) { EXPECT_TRUE(manager_keeps_the_clipboard(x, true)); });
}

// A read of another owner's text whose thread cannot start gives up at once: the failure is logged,
// that owner's copy stays, and the next copy reaches the clipboard.
TEST(ClipboardOnX11, AReadWhoseThreadCannotStartHoldsUpNoLaterCommand) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("A-code");
    OtherOwner manager(x.dir(), "A-code");
    ASSERT_TRUE(x.lost_ownership());
    holvane_base::log::ScopedCapture capture;
    {
      NoRoomForAThread limit;
      ASSERT_TRUE(limit.ok()) << "the address-space limit cannot be lowered";
      clipboard.clear_if("A-code");
    }
    EXPECT_EQ(x.read("UTF8_STRING"), "A-code");
    clipboard.set_text("B-code");
    x.settle();
    EXPECT_EQ(x.read("UTF8_STRING"), "B-code");
    const auto failed = capture.with_message("cannot start the clipboard thread");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, holvane_base::log::Level::Warn);
  });
}

// Another owner that never answers is asked once and left alone: the GUI thread does not wait for
// it, and our own copy made afterwards (which waits for that read to give up) is still cleared.
TEST(ClipboardOnX11, ClearingGivesUpOnAnotherOwnerThatNeverAnswers) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    clipboard.set_text("A-code");
    SilentOwner other(x.display());
    ASSERT_TRUE(other.owns());
    ASSERT_TRUE(x.lost_ownership());
    clipboard.clear_if("A-code");
    EXPECT_TRUE(other.owns());

    clipboard.set_text("B-code");
    ASSERT_TRUE(test_support::eventually([&] {
      QCoreApplication::processEvents();
      return !other.owns();
    }));
    EXPECT_TRUE(test_support::eventually([&] { return other.requests() == 1; }));
    clipboard.clear_if("B-code");
    x.settle();
    EXPECT_EQ(x.read("UTF8_STRING"), std::nullopt);
    EXPECT_EQ(other.requests(), 1);
  });
}

TEST(ClipboardOnX11, CallsFromAnotherThreadRunOnTheGuiThreadInOrder) {
  in_x11_child([](X11& x) {
    ThreadClipboard clipboard;
    std::thread([&] {
      clipboard.set_text("one");
      clipboard.set_text("two");
      clipboard.clear_if("one");
    }).join();
    x.settle();
    EXPECT_EQ(x.read("UTF8_STRING"), "two");
    std::thread([&] { clipboard.clear_if("two"); }).join();
    x.settle();
    EXPECT_EQ(x.read("UTF8_STRING"), std::nullopt);
  });
}

TEST(ClipboardWithoutDisplay, OpensOnlyOnCopyAndDropsLaterCommands) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  holvane_base::log::ScopedCapture capture;
  ThreadClipboard clipboard;
  clipboard.clear_if("x");
  clipboard.shutdown();
  EXPECT_TRUE(capture.events().empty());

  clipboard.set_text("x");
  clipboard.set_text("y");
  clipboard.clear_if("y");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(events[0].message, "cannot open the clipboard");
  EXPECT_EQ(events[0].field("kind"), "not_supported");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(events[i].level, holvane_base::log::Level::Debug);
    EXPECT_EQ(events[i].message, "the clipboard thread has ended; the command is dropped");
  }
  capture.clear();
  clipboard.shutdown();
  EXPECT_TRUE(capture.events().empty());
  clipboard.set_text("z");  // a fresh start tries to open again
  EXPECT_EQ(capture.with_message("cannot open the clipboard").size(), 1u);
}
