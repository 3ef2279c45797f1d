// The clipboard port, implemented by the clipboard adapter; failures are the adapter's to log.
#pragma once

#include <string>

namespace holvane_core::ports {

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  virtual void set_text(const std::string& text) const = 0;
  // Clears the clipboard only while it still holds exactly `text`.
  virtual void clear_if(const std::string& text) const = 0;
  virtual void shutdown() const = 0;
};

}  // namespace holvane_core::ports
