#include "desktop/adapters/clipboard.hpp"

#include <functional>
#include <mutex>
#include <optional>

#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include "base/log.hpp"
#include "base/panic.hpp"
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

void do_set(State& s, const std::string& text) {
  std::lock_guard lock(s.mutex);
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

void do_clear_if(State& s, const std::string& text) {
  std::lock_guard lock(s.mutex);
  QClipboard* clipboard = clipboard_for(s, false);
  if (clipboard == nullptr || s.remembered != text) return;
  // Another owner's text would be fetched from that owner, which may never answer (Qt then waits
  // its 5 s); and what another application copied is not ours to clear.
  if (!clipboard->ownsClipboard()) {
    s.remembered.reset();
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
  std::lock_guard lock(s.mutex);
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

}  // namespace

ThreadClipboard::ThreadClipboard() : state_(std::make_shared<State>()) {}

ThreadClipboard::~ThreadClipboard() { shutdown(); }

void ThreadClipboard::set_text(const std::string& text) const {
  on_gui_thread([state = state_, text] { guarded([&] { do_set(*state, text); }); });
}

void ThreadClipboard::clear_if(const std::string& text) const {
  on_gui_thread([state = state_, text] { guarded([&] { do_clear_if(*state, text); }); });
}

void ThreadClipboard::shutdown() const {
  on_gui_thread([state = state_] { guarded([&] { do_shutdown(*state); }); });
}

}  // namespace holvane_desktop::adapters::clipboard
