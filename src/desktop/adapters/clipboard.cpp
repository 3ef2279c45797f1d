#include "desktop/adapters/clipboard.hpp"

#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <xcb/xcb.h>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/adapters/x11.hpp"
#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::adapters::clipboard {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::clipboard";

enum class Slot {
  Empty,    // not opened since construction or the last shutdown
  Running,  // the clipboard is open
  Ended,    // opening failed; commands are dropped until shutdown
};

}  // namespace

struct ThreadClipboard::State {
  std::mutex mutex;
  Slot slot = Slot::Empty;
  // The exact bytes this owner last put on the clipboard successfully.
  std::optional<std::string> remembered;
  // While another owner's text is read, later commands wait here and run in order after it.
  bool reading = false;
  std::deque<std::function<void(ThreadClipboard::State&)>> waiting;
  // The thread of the last such read; it ends within the read's limit.
  std::jthread reader;
};

namespace {

using State = ThreadClipboard::State;

QClipboard* open_clipboard() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  return QGuiApplication::clipboard();
}

// Runs `work` on the GUI thread: at once when called there (or when no application exists, where
// it only finds that the clipboard cannot be opened), else queued behind earlier calls (and
// dropped once the loop has ended).
void on_gui_thread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  shell::bridge::post_closure(std::move(work));
}

// The clipboard to use for a command, or null when the command is dropped.
QClipboard* clipboard_for(State& s, bool may_open) {
  switch (s.slot) {
    case Slot::Running:
      if (QClipboard* c = open_clipboard()) return c;
      // The application went away under us: like a clipboard thread that ended.
      s.slot = Slot::Ended;
      s.remembered.reset();
      [[fallthrough]];
    case Slot::Ended:
      log::debug(kTarget, "the clipboard thread has ended; the command is dropped");
      return nullptr;
    case Slot::Empty:
      if (!may_open) return nullptr;
      if (QClipboard* c = open_clipboard()) {
        s.slot = Slot::Running;
        s.remembered.reset();
        return c;
      }
      log::warn(kTarget, "cannot open the clipboard", {{"kind", "not_supported"}});
      s.slot = Slot::Ended;
      return nullptr;
  }
  return nullptr;
}

// How long another owner may take to hand over its text; past it, that owner is left alone.
constexpr std::chrono::milliseconds kOwnerLimit{200};

// An X connection of the read's own; closed with it.
struct XConnection {
  xcb_connection_t* c;
  explicit XConnection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~XConnection() { xcb_disconnect(c); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
};

xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
  std::free(reply);
  return owner;
}

// Waits until `until` for the first event that `pick` turns into a value, and gives that value;
// the events before it are dropped. Nothing when none comes by then or the connection breaks.
template <class T, class Pick>
std::optional<T> wait_for_event(xcb_connection_t* c, std::chrono::steady_clock::time_point until, Pick pick) {
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      std::optional<T> found = pick(*event);
      std::free(event);
      if (found) return found;
    }
    if (xcb_connection_has_error(c) != 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

enum class Answer : uint8_t { Stored, Refused, None };

// Waits until `until` for the owner's answer to `requestor`'s conversion: Stored when it stored
// the content in the property, Refused when it answered without, None when no answer came.
Answer answer_of(xcb_connection_t* c, xcb_window_t requestor, std::chrono::steady_clock::time_point until) {
  return wait_for_event<Answer>(c, until, [requestor](const xcb_generic_event_t& event) -> std::optional<Answer> {
           if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return std::nullopt;
           const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
           if (n.requestor != requestor) return std::nullopt;
           return n.property != XCB_ATOM_NONE ? Answer::Stored : Answer::Refused;
         })
      .value_or(Answer::None);
}

// The server's time now: that of a change of `property` on `window`, which selects property
// changes; nothing when it does not come by `until`.
std::optional<xcb_timestamp_t> server_time(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           std::chrono::steady_clock::time_point until) {
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  return wait_for_event<xcb_timestamp_t>(c, until, [window, property](const xcb_generic_event_t& event) -> std::optional<xcb_timestamp_t> {
    if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return std::nullopt;
    const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    if (n.window != window || n.atom != property) return std::nullopt;
    return n.time;
  });
}

// The time at which `owner` took the selection, as its TIMESTAMP target says; XCB_CURRENT_TIME
// when it answers without one, nothing when it gives no answer by `until`.
std::optional<xcb_timestamp_t> owner_time(xcb_connection_t* c, xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t property,
                                          std::chrono::steady_clock::time_point until) {
  const xcb_atom_t timestamp = x11::intern(c, "TIMESTAMP");
  const xcb_atom_t integer = x11::intern(c, "INTEGER");
  if (timestamp == XCB_ATOM_NONE || integer == XCB_ATOM_NONE) return XCB_CURRENT_TIME;
  xcb_convert_selection(c, requestor, selection, timestamp, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  const Answer answer = answer_of(c, requestor, until);
  if (answer == Answer::None) return std::nullopt;
  if (answer == Answer::Refused) return XCB_CURRENT_TIME;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, xcb_get_property(c, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
  // 0 is CurrentTime, which would match any owner.
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  if (reply != nullptr && reply->type == integer && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
    time = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return time;
}

// Off the GUI thread: reads the text of the regular clipboard's owner (another application) and
// clears the clipboard when it is exactly `text`. An owner that does not answer within kOwnerLimit,
// or answers with anything else, is left alone. The clearing names the time the owner took the
// clipboard (or, from an owner that does not tell it, the time before the read began): the server
// ignores it once anyone, that owner included, has taken the clipboard again since, so a newer
// copy is never cleared.
void clear_other_owner(const std::string& display, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kOwnerLimit;
  XConnection x(display);
  xcb_connection_t* c = x.c;
  if (xcb_connection_has_error(c) != 0) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t clipboard = x11::intern(c, "CLIPBOARD");
  const xcb_atom_t utf8 = x11::intern(c, "UTF8_STRING");
  const xcb_atom_t property = x11::intern(c, "HOLVANE_CLIPBOARD");
  if (screen == nullptr || clipboard == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return;
  const xcb_window_t owner = selection_owner(c, clipboard);
  if (owner == XCB_WINDOW_NONE) return;
  const xcb_window_t requestor = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  const std::optional<xcb_timestamp_t> before = server_time(c, requestor, property, until);
  if (!before) return;
  // An owner that does not answer is asked nothing more.
  const std::optional<xcb_timestamp_t> told = owner_time(c, requestor, clipboard, property, until);
  if (!told) return;
  const xcb_timestamp_t taken = *told != XCB_CURRENT_TIME ? *told : *before;
  xcb_convert_selection(c, requestor, clipboard, utf8, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  if (answer_of(c, requestor, until) != Answer::Stored) return;
  // One 32-bit unit more than the text needs: a longer content shows as bytes left over.
  const auto units = static_cast<uint32_t>(text.size() / 4 + 2);
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr);
  bool same = false;
  if (reply != nullptr && reply->type == utf8 && reply->format == 8 && reply->bytes_after == 0) {
    const std::string_view got(static_cast<const char*>(xcb_get_property_value(reply)),
                               static_cast<size_t>(xcb_get_property_value_length(reply)));
    same = !got.empty() && got == text;
  }
  std::free(reply);
  // The clipboard is cleared only while the owner that answered still holds it.
  if (!same || selection_owner(c, clipboard) != owner) return;
  if (xcb_generic_error_t* error = xcb_request_check(c, xcb_set_selection_owner_checked(c, XCB_WINDOW_NONE, clipboard, taken))) {
    std::free(error);
    log::debug(kTarget, "cannot clear the clipboard", {{"kind", "other"}});
  }
}

void run_waiting(State& s);

// Clears another owner's copy of the remembered text through a read on a thread of its own; the
// commands that come meanwhile wait for it.
void read_other_owner(State& s, const std::shared_ptr<State>& shared, std::string text) {
  // The GUI thread is the one that changes the environment (the activation token), so reading it
  // here races nothing.
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty()) return;
  if (s.reader.joinable()) s.reader.join();  // it has handed back its result already
  try {
    s.reader = std::jthread([weak = std::weak_ptr<State>(shared), display = display.toStdString(), text = std::move(text)] {
      pthread_setname_np(pthread_self(), "holvane-clipboard");
      try {
        clear_other_owner(display, text);
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
        log::error(kTarget, "a clipboard command panicked");
      }
      shell::bridge::post_closure([weak] {
        if (auto s = weak.lock()) {
          s->reading = false;
          run_waiting(*s);
        }
      });
    });
  } catch (const std::system_error& e) {
    // The other owner's copy stays; later commands run at once.
    log::warn(kTarget, "cannot start the clipboard thread", {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(e.code().value()))}});
    return;
  }
  // Its end is posted to this thread, so it cannot be handled before this is set.
  s.reading = true;
}

void do_set(State& s, const std::string& text) {
  QClipboard* clipboard = clipboard_for(s, true);
  if (clipboard == nullptr) return;
  auto* mime = new QMimeData;
  mime->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  mime->setData(kPasswordManagerHint, QByteArrayLiteral("secret"));
  clipboard->setMimeData(mime, QClipboard::Clipboard);  // takes ownership, returns without waiting
  // The platform keeps our data only while it could take the selection.
  if (clipboard->mimeData(QClipboard::Clipboard) != mime) {
    log::warn(kTarget, "cannot copy the pairing code to the clipboard", {{"kind", "other"}});
    s.remembered.reset();
    return;
  }
  s.remembered = text;
}

void do_clear_if(State& s, const std::shared_ptr<State>& shared, const std::string& text) {
  QClipboard* clipboard = clipboard_for(s, false);
  if (clipboard == nullptr || s.remembered != text) return;
  // Another owner, a clipboard manager say, may hold the same text. Qt would fetch it from that
  // owner on this thread, waiting up to 5 s for one that never answers, so it is read elsewhere.
  if (!clipboard->ownsClipboard()) {
    std::string remembered = std::move(*s.remembered);
    s.remembered.reset();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) read_other_owner(s, shared, std::move(remembered));
    return;
  }
  const QString current = clipboard->text(QClipboard::Clipboard);
  // An empty text is a failed read: nothing on the clipboard, or nothing that is text.
  if (!current.isEmpty() && current.toUtf8() == QByteArray::fromStdString(*s.remembered)) {
    clipboard->clear(QClipboard::Clipboard);
  }
  s.remembered.reset();
}

void do_shutdown(State& s) {
  s.slot = Slot::Empty;
  s.remembered.reset();
}

// Work queued to the GUI thread catches at its boundary; nothing may unwind into Qt.
void guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
    log::error(kTarget, "a clipboard command panicked");
  }
}

// On the GUI thread: runs `command` now, or after the read of another owner's text that is running.
void run_or_wait(const std::shared_ptr<State>& shared, std::function<void(State&)> command) {
  std::lock_guard lock(shared->mutex);
  if (shared->reading) {
    shared->waiting.push_back(std::move(command));
    return;
  }
  guarded([&] { command(*shared); });
}

void run_waiting(State& s) {
  std::lock_guard lock(s.mutex);
  while (!s.reading && !s.waiting.empty()) {
    auto command = std::move(s.waiting.front());
    s.waiting.pop_front();
    guarded([&] { command(s); });
  }
}

}  // namespace

ThreadClipboard::ThreadClipboard() : state_(std::make_shared<State>()) {}

ThreadClipboard::~ThreadClipboard() { shutdown(); }

void ThreadClipboard::set_text(const std::string& text) const {
  on_gui_thread([state = state_, text] { run_or_wait(state, [text](State& s) { do_set(s, text); }); });
}

void ThreadClipboard::clear_if(const std::string& text) const {
  on_gui_thread([state = state_, text] {
    run_or_wait(state, [weak = std::weak_ptr<State>(state), text](State& s) {
      if (auto shared = weak.lock()) do_clear_if(s, shared, text);
    });
  });
}

void ThreadClipboard::shutdown() const {
  on_gui_thread([state = state_] { run_or_wait(state, [](State& s) { do_shutdown(s); }); });
}

}  // namespace holvane_desktop::adapters::clipboard
