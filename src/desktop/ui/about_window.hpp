// The About window: a second top-level window with its own QML engine and so its own `Strings`,
// built once on the GUI thread and then only filled, shown and hidden. Close hides it.
#pragma once

#include <QQmlEngine>
#include <QQuickWindow>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/i18n/lang.hpp"

namespace holvane_desktop::ui {

class Strings;

class AboutWindow {
 public:
  // Builds the window, not shown, with empty texts, as a dialog of `parent`.
  // Fails with the toolkit's text when no GUI application or no window can be made.
  static std::expected<std::unique_ptr<AboutWindow>, std::string> create(QWindow& parent);
  ~AboutWindow();
  AboutWindow(const AboutWindow&) = delete;
  AboutWindow& operator=(const AboutWindow&) = delete;

  // Fills the window's own texts from the catalogue of `lang`, and the version line with `version`.
  void set_texts(holvane_core::i18n::Lang lang, std::string_view version);
  void show();
  void hide();

  QQuickWindow& window() const { return *window_; }
  Strings& strings() const { return *strings_; }
  QQmlEngine& engine() const { return *engine_; }

 private:
  AboutWindow() = default;

  std::unique_ptr<QQmlEngine> engine_;
  Strings* strings_ = nullptr;
  QQuickWindow* window_ = nullptr;
};

}  // namespace holvane_desktop::ui
