// The main window's surface towards the shell: the plain properties the shell writes (only
// menu_query is also written by the window), the three row models and the callbacks the window
// raises. It holds no logic; every value arrives finished. UI thread only.
//
// Each of them is one line of a table below; the class makes a QML property with its getter,
// setter (which notifies only on a change) and change signal of every property line, and a
// Q_INVOKABLE callback with its handler setter of every callback line. moc expands these macros.
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <utility>

#include "desktop/ui/guard.hpp"

// Type and name of each property the shell writes.
#define HOLVANE_APP_PROPERTIES(X) \
  X(QString, product_name)        \
  X(QString, screen)              \
  X(bool, has_devices)            \
  X(QString, pairing_title)       \
  X(QString, pairing_instruction) \
  X(QString, network_hint)        \
  X(QImage, pairing_qr)           \
  X(float, code_life)             \
  X(QString, code_countdown_text) \
  X(QString, copy_label)          \
  X(QString, this_computer_text)  \
  X(QImage, store_qr)             \
  X(QString, devices_summary)     \
  X(QString, disk_alert_text)     \
  X(float, disk_fill)             \
  X(QString, disk_used_text)      \
  X(QString, disk_free_text)      \
  X(QString, disk_full_text)      \
  X(QString, archive_alert_text)  \
  X(bool, remove_open)            \
  X(QString, remove_title)        \
  X(QString, language_name)       \
  X(QString, language_label)      \
  X(bool, menu_open)              \
  X(QString, menu_query)          \
  X(bool, menu_searching)         \
  X(QString, menu_heading)        \
  X(QString, menu_count_text)     \
  X(QString, menu_no_match_text)  \
  X(bool, menu_system_chosen)     \
  X(QString, menu_system_name)    \
  X(QString, network_name)        \
  X(QString, network_summary)     \
  X(QString, notice_title)        \
  X(QString, notice_body)         \
  X(QString, pair_title)          \
  X(QString, pair_body)           \
  X(QString, pair_code)           \
  X(QString, pair_name_warning)   \
  X(bool, quit_open)

// The row models: read-only for QML, put in place by the window.
#define HOLVANE_APP_MODELS(X) \
  X(devices)                  \
  X(menu_rows)                \
  X(too_long_alerts)

// The callbacks, raised by the window's input handlers only; TEXT ones carry one text.
#define HOLVANE_APP_CALLBACKS(PLAIN, TEXT) \
  PLAIN(add_device)                        \
  PLAIN(allow_pair)                        \
  TEXT(ask_remove)                         \
  PLAIN(back_to_devices)                   \
  PLAIN(cancel_quit)                       \
  PLAIN(cancel_remove)                     \
  PLAIN(check_disk_again)                  \
  TEXT(choose_folder)                      \
  TEXT(choose_language)                    \
  PLAIN(clear_language_query)              \
  PLAIN(close_language_menu)               \
  PLAIN(confirm_quit)                      \
  PLAIN(confirm_remove)                    \
  PLAIN(copy_code)                         \
  PLAIN(deny_pair)                         \
  PLAIN(dismiss_folder_error)              \
  TEXT(dismiss_too_long)                   \
  TEXT(language_query_changed)             \
  PLAIN(open_about)                        \
  TEXT(open_folder)                        \
  PLAIN(open_play_store)                   \
  PLAIN(renew_now)                         \
  PLAIN(toggle_language_menu)              \
  TEXT(toggle_too_long)

namespace holvane_desktop::ui {

class App : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
#define HOLVANE_APP_PROPERTY(type, name) Q_PROPERTY(type name READ name WRITE set_##name NOTIFY name##_changed)
  HOLVANE_APP_PROPERTIES(HOLVANE_APP_PROPERTY)
#undef HOLVANE_APP_PROPERTY
#define HOLVANE_APP_MODEL(name) Q_PROPERTY(QAbstractItemModel* name READ name NOTIFY name##_changed)
  HOLVANE_APP_MODELS(HOLVANE_APP_MODEL)
#undef HOLVANE_APP_MODEL

 public:
  using Handler = std::function<void()>;
  using TextHandler = std::function<void(const QString&)>;

  explicit App(QObject* parent = nullptr);

#define HOLVANE_APP_ACCESSORS(type, name)                                             \
  type name() const { return name##_; }                                               \
  void set_##name(const type& value) { write(name##_, value, &App::name##_changed); }
  HOLVANE_APP_PROPERTIES(HOLVANE_APP_ACCESSORS)
#undef HOLVANE_APP_ACCESSORS

  // Puts a model behind the property; the caller keeps owning it. The same model changes nothing.
#define HOLVANE_APP_MODEL_ACCESSORS(name)                                                     \
  QAbstractItemModel* name() const { return name##_; }                                        \
  void set_##name(QAbstractItemModel* model) { write(name##_, model, &App::name##_changed); }
  HOLVANE_APP_MODELS(HOLVANE_APP_MODEL_ACCESSORS)
#undef HOLVANE_APP_MODEL_ACCESSORS

  // Handler setters: each replaces the earlier handler; a callback without one does nothing.
#define HOLVANE_APP_PLAIN(name)                                            \
  void on_##name(Handler handler) { handlers_.name = std::move(handler); } \
  Q_INVOKABLE void name() {                                                \
    guarded(#name, [&] {                                                   \
      if (handlers_.name) handlers_.name();                                \
    });                                                                    \
  }
#define HOLVANE_APP_TEXT(name)                                                 \
  void on_##name(TextHandler handler) { handlers_.name = std::move(handler); } \
  Q_INVOKABLE void name(const QString& text) {                                 \
    guarded(#name, [&] {                                                       \
      if (handlers_.name) handlers_.name(text);                                \
    });                                                                        \
  }
  HOLVANE_APP_CALLBACKS(HOLVANE_APP_PLAIN, HOLVANE_APP_TEXT)
#undef HOLVANE_APP_PLAIN
#undef HOLVANE_APP_TEXT

 Q_SIGNALS:
#define HOLVANE_APP_SIGNAL(type, name) void name##_changed();
  HOLVANE_APP_PROPERTIES(HOLVANE_APP_SIGNAL)
#undef HOLVANE_APP_SIGNAL
#define HOLVANE_APP_MODEL_SIGNAL(name) void name##_changed();
  HOLVANE_APP_MODELS(HOLVANE_APP_MODEL_SIGNAL)
#undef HOLVANE_APP_MODEL_SIGNAL

 private:
  template <class T>
  void write(T& field, const T& value, void (App::*changed)()) {
    if (field == value) return;
    field = value;
    (this->*changed)();
  }

#define HOLVANE_APP_FIELD(type, name) type name##_{};
  HOLVANE_APP_PROPERTIES(HOLVANE_APP_FIELD)
#undef HOLVANE_APP_FIELD
#define HOLVANE_APP_MODEL_FIELD(name) QAbstractItemModel* name##_ = nullptr;
  HOLVANE_APP_MODELS(HOLVANE_APP_MODEL_FIELD)
#undef HOLVANE_APP_MODEL_FIELD
  struct Handlers {
#define HOLVANE_APP_PLAIN(name) Handler name;
#define HOLVANE_APP_TEXT(name) TextHandler name;
    HOLVANE_APP_CALLBACKS(HOLVANE_APP_PLAIN, HOLVANE_APP_TEXT)
#undef HOLVANE_APP_PLAIN
#undef HOLVANE_APP_TEXT
  } handlers_;
};

}  // namespace holvane_desktop::ui
