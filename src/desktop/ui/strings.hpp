// The fixed texts of one window in the active language, filled by the shell from the catalogue.
// One instance per QML engine, so each top-level window has its own. UI thread only.
//
// Each text is one line of the table below, named as its catalogue entry; the class makes a QML
// property with its getter, setter (which notifies only on a change) and change signal of every
// line, and set_strings fills every line. moc expands these macros.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#define HOLVANE_STRINGS(X)                     \
  X(about_blurb)                               \
  X(about_title)                               \
  X(add_device_label)                          \
  X(archive_failed_title)                      \
  X(back_to_devices_label)                     \
  X(cancel_label)                              \
  X(check_again_label)                         \
  X(choose_folder_label)                       \
  X(clear_search_label)                        \
  X(close_label)                               \
  X(devices_title)                             \
  X(disk_full_title)                           \
  X(dismiss_label)                             \
  X(no_devices_text)                           \
  X(folder_size_label)                         \
  X(phone_label)                               \
  X(tablet_label)                              \
  X(language_footnote)                         \
  X(language_title)                            \
  X(network_label)                             \
  X(no_folder_title)                           \
  X(no_folder_body)                            \
  X(no_match_body)                             \
  X(ok_label)                                  \
  X(open_in_browser_label)                     \
  X(allow_label)                               \
  X(deny_label)                                \
  X(pairing_label)                             \
  X(pairing_qr_label)                          \
  X(play_body)                                 \
  X(play_qr_label)                             \
  X(play_title)                                \
  X(quit_label)                                \
  X(quit_body)                                 \
  X(quit_title)                                \
  X(remove_label)                              \
  X(remove_body)                               \
  X(renew_now_label)                           \
  X(search_placeholder)                        \
  X(show_all_languages_label)                  \
  X(system_language_label)   X(too_long_title)

namespace holvane_desktop::ui {

class Strings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
#define HOLVANE_STRINGS_PROPERTY(name) Q_PROPERTY(QString name READ name WRITE set_##name NOTIFY name##_changed)
  HOLVANE_STRINGS(HOLVANE_STRINGS_PROPERTY)
#undef HOLVANE_STRINGS_PROPERTY

 public:
  explicit Strings(QObject* parent = nullptr) : QObject(parent) {}

#define HOLVANE_STRINGS_ACCESSORS(name)    \
  QString name() const { return name##_; } \
  void set_##name(const QString& value) {  \
    if (name##_ == value) return;          \
    name##_ = value;                       \
    Q_EMIT name##_changed();               \
  }
  HOLVANE_STRINGS(HOLVANE_STRINGS_ACCESSORS)
#undef HOLVANE_STRINGS_ACCESSORS

 Q_SIGNALS:
#define HOLVANE_STRINGS_SIGNAL(name) void name##_changed();
  HOLVANE_STRINGS(HOLVANE_STRINGS_SIGNAL)
#undef HOLVANE_STRINGS_SIGNAL

 private:
#define HOLVANE_STRINGS_FIELD(name) QString name##_;
  HOLVANE_STRINGS(HOLVANE_STRINGS_FIELD)
#undef HOLVANE_STRINGS_FIELD
};

}  // namespace holvane_desktop::ui
