// The clipboard owner: puts the pairing code on the regular clipboard, marked so that clipboard
// histories do not record it, and clears it again only while the clipboard still holds exactly
// the text this program put there, also when another owner (a clipboard manager) has taken it
// over with that text. Qt's clipboard lives on the GUI thread, so all clipboard work runs there; a
// call from another thread is queued to it in order and never waited for. Another owner's text is
// read on a thread and an X connection of its own, bounded in time; later commands wait for it.
#pragma once

#include <memory>
#include <string>

#include "core/ports/clipboard.hpp"

namespace holvane_desktop::adapters::clipboard {

// The MIME type (and X11 target) that password managers use to keep a text out of histories.
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

class ThreadClipboard final : public holvane_core::ports::ClipboardWriter {
 public:
  ThreadClipboard();
  ~ThreadClipboard() override;
  ThreadClipboard(const ThreadClipboard&) = delete;
  ThreadClipboard& operator=(const ThreadClipboard&) = delete;

  void set_text(const std::string& text) const override;
  // Never opens the clipboard: before the first copy it does nothing.
  void clear_if(const std::string& text) const override;
  // Forgets the remembered text and closes the clipboard; a later copy opens it again.
  void shutdown() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace holvane_desktop::adapters::clipboard
