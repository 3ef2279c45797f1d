/*
 * Builds the About window from QML, then fills, shows and hides it. Creation registers types and
 * fonts, makes the engine, fetches that engine's Strings and only then loads the QML; a step that
 * fails returns an error text, and the half-built object frees what it holds. Later calls use
 * window_ and strings_ unchecked, because a caller gets an object only once both are set.
 */
#include "desktop/ui/about_window.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>

#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/strings.hpp"
#include "desktop/ui/texts.hpp"

namespace holvane_desktop::ui {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

std::expected<std::unique_ptr<AboutWindow>, std::string> AboutWindow::create(QWindow& parent) {
  if (qGuiApp == nullptr) return std::unexpected(std::string("no window system: the GUI application does not exist"));
  std::unique_ptr<AboutWindow> self(new AboutWindow());
  register_ui_types();
  register_roboto();

  self->engine_ = std::make_unique<QQmlEngine>();
  self->engine_->addImportPath(QStringLiteral("qrc:/"));
  // The id is negative when the module has no such type, so register_ui_types has to run before
  // this.
  const int id = qmlTypeId("Holvane.Ui", 1, 0, "Strings");
  self->strings_ = id < 0 ? nullptr : self->engine_->singletonInstance<Strings*>(id);
  if (self->strings_ == nullptr) return std::unexpected(std::string("the window's QML module is missing"));

  QQmlComponent component(self->engine_.get(), QUrl(QStringLiteral("qrc:/Holvane/Ui/AboutWindow.qml")));
  QObject* root = component.create();
  if (root == nullptr) return std::unexpected(utf8(component.errorString()));
  self->window_ = qobject_cast<QQuickWindow*>(root);
  if (self->window_ == nullptr) {
    // No member holds the object yet, so the destructor would not free it.
    delete root;
    return std::unexpected(std::string("the About window's root is not a window"));
  }
  // Window managers place it over the main window and keep it above that.
  self->window_->setTransientParent(&parent);
  // Close hides the window: a connection to the window's own slot, gone with the window.
  QObject::connect(self->window_, SIGNAL(dismiss()), self->window_, SLOT(hide()));
  return self;
}

AboutWindow::~AboutWindow() {
  // The window goes before the engine its QML runs in; strings_ belongs to the engine and goes
  // with it.
  delete window_;
  window_ = nullptr;
  engine_.reset();
  // Runs pending deleteLater calls now instead of leaving them to the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void AboutWindow::set_texts(holvane_core::i18n::Lang lang, std::string_view version) {
  set_strings(*strings_, lang);
  const std::string line = holvane_core::i18n::fill(holvane_core::i18n::catalog(lang)[holvane_core::i18n::entry::version],
                                                    {{"version", version}});
  window_->setProperty("version_text", qt(line));
}

void AboutWindow::show() {
  window_->show();
  // Clears only the minimised bit, so a maximised window stays maximised.
  window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  window_->raise();
  window_->requestActivate();
}

void AboutWindow::hide() { window_->hide(); }

}  // namespace holvane_desktop::ui
