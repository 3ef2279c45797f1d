// The fixed texts of one window in the active language, filled by the shell from the catalogue.
// One instance per QML engine, so each top-level window has its own. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace holvane_desktop::ui {

class Strings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString about_blurb READ about_blurb WRITE set_about_blurb NOTIFY about_blurb_changed)
  Q_PROPERTY(QString about_title READ about_title WRITE set_about_title NOTIFY about_title_changed)
  Q_PROPERTY(QString add_device_label READ add_device_label WRITE set_add_device_label NOTIFY add_device_label_changed)
  Q_PROPERTY(QString archive_failed_title READ archive_failed_title WRITE set_archive_failed_title NOTIFY archive_failed_title_changed)
  Q_PROPERTY(QString back_to_devices_label READ back_to_devices_label WRITE set_back_to_devices_label NOTIFY back_to_devices_label_changed)
  Q_PROPERTY(QString cancel_label READ cancel_label WRITE set_cancel_label NOTIFY cancel_label_changed)
  Q_PROPERTY(QString check_again_label READ check_again_label WRITE set_check_again_label NOTIFY check_again_label_changed)
  Q_PROPERTY(QString choose_folder_label READ choose_folder_label WRITE set_choose_folder_label NOTIFY choose_folder_label_changed)
  Q_PROPERTY(QString clear_search_label READ clear_search_label WRITE set_clear_search_label NOTIFY clear_search_label_changed)
  Q_PROPERTY(QString close_label READ close_label WRITE set_close_label NOTIFY close_label_changed)
  Q_PROPERTY(QString devices_title READ devices_title WRITE set_devices_title NOTIFY devices_title_changed)
  Q_PROPERTY(QString disk_full_title READ disk_full_title WRITE set_disk_full_title NOTIFY disk_full_title_changed)
  Q_PROPERTY(QString dismiss_label READ dismiss_label WRITE set_dismiss_label NOTIFY dismiss_label_changed)
  Q_PROPERTY(QString no_devices_text READ no_devices_text WRITE set_no_devices_text NOTIFY no_devices_text_changed)
  Q_PROPERTY(QString folder_size_label READ folder_size_label WRITE set_folder_size_label NOTIFY folder_size_label_changed)
  Q_PROPERTY(QString phone_label READ phone_label WRITE set_phone_label NOTIFY phone_label_changed)
  Q_PROPERTY(QString tablet_label READ tablet_label WRITE set_tablet_label NOTIFY tablet_label_changed)
  Q_PROPERTY(QString language_footnote READ language_footnote WRITE set_language_footnote NOTIFY language_footnote_changed)
  Q_PROPERTY(QString language_title READ language_title WRITE set_language_title NOTIFY language_title_changed)
  Q_PROPERTY(QString network_label READ network_label WRITE set_network_label NOTIFY network_label_changed)
  Q_PROPERTY(QString no_folder_title READ no_folder_title WRITE set_no_folder_title NOTIFY no_folder_title_changed)
  Q_PROPERTY(QString no_folder_body READ no_folder_body WRITE set_no_folder_body NOTIFY no_folder_body_changed)
  Q_PROPERTY(QString no_match_body READ no_match_body WRITE set_no_match_body NOTIFY no_match_body_changed)
  Q_PROPERTY(QString ok_label READ ok_label WRITE set_ok_label NOTIFY ok_label_changed)
  Q_PROPERTY(QString open_in_browser_label READ open_in_browser_label WRITE set_open_in_browser_label NOTIFY open_in_browser_label_changed)
  Q_PROPERTY(QString allow_label READ allow_label WRITE set_allow_label NOTIFY allow_label_changed)
  Q_PROPERTY(QString deny_label READ deny_label WRITE set_deny_label NOTIFY deny_label_changed)
  Q_PROPERTY(QString pairing_label READ pairing_label WRITE set_pairing_label NOTIFY pairing_label_changed)
  Q_PROPERTY(QString pairing_qr_label READ pairing_qr_label WRITE set_pairing_qr_label NOTIFY pairing_qr_label_changed)
  Q_PROPERTY(QString play_body READ play_body WRITE set_play_body NOTIFY play_body_changed)
  Q_PROPERTY(QString play_qr_label READ play_qr_label WRITE set_play_qr_label NOTIFY play_qr_label_changed)
  Q_PROPERTY(QString play_title READ play_title WRITE set_play_title NOTIFY play_title_changed)
  Q_PROPERTY(QString quit_label READ quit_label WRITE set_quit_label NOTIFY quit_label_changed)
  Q_PROPERTY(QString quit_body READ quit_body WRITE set_quit_body NOTIFY quit_body_changed)
  Q_PROPERTY(QString quit_title READ quit_title WRITE set_quit_title NOTIFY quit_title_changed)
  Q_PROPERTY(QString remove_label READ remove_label WRITE set_remove_label NOTIFY remove_label_changed)
  Q_PROPERTY(QString remove_body READ remove_body WRITE set_remove_body NOTIFY remove_body_changed)
  Q_PROPERTY(QString renew_now_label READ renew_now_label WRITE set_renew_now_label NOTIFY renew_now_label_changed)
  Q_PROPERTY(QString search_placeholder READ search_placeholder WRITE set_search_placeholder NOTIFY search_placeholder_changed)
  Q_PROPERTY(QString show_all_languages_label READ show_all_languages_label WRITE set_show_all_languages_label NOTIFY show_all_languages_label_changed)
  Q_PROPERTY(QString system_language_label READ system_language_label WRITE set_system_language_label NOTIFY system_language_label_changed)
  Q_PROPERTY(QString too_long_title READ too_long_title WRITE set_too_long_title NOTIFY too_long_title_changed)

 public:
  explicit Strings(QObject* parent = nullptr) : QObject(parent) {}

  QString about_blurb() const { return about_blurb_; }
  void set_about_blurb(const QString& value) {
    if (about_blurb_ == value) return;
    about_blurb_ = value;
    Q_EMIT about_blurb_changed();
  }
  QString about_title() const { return about_title_; }
  void set_about_title(const QString& value) {
    if (about_title_ == value) return;
    about_title_ = value;
    Q_EMIT about_title_changed();
  }
  QString add_device_label() const { return add_device_label_; }
  void set_add_device_label(const QString& value) {
    if (add_device_label_ == value) return;
    add_device_label_ = value;
    Q_EMIT add_device_label_changed();
  }
  QString archive_failed_title() const { return archive_failed_title_; }
  void set_archive_failed_title(const QString& value) {
    if (archive_failed_title_ == value) return;
    archive_failed_title_ = value;
    Q_EMIT archive_failed_title_changed();
  }
  QString back_to_devices_label() const { return back_to_devices_label_; }
  void set_back_to_devices_label(const QString& value) {
    if (back_to_devices_label_ == value) return;
    back_to_devices_label_ = value;
    Q_EMIT back_to_devices_label_changed();
  }
  QString cancel_label() const { return cancel_label_; }
  void set_cancel_label(const QString& value) {
    if (cancel_label_ == value) return;
    cancel_label_ = value;
    Q_EMIT cancel_label_changed();
  }
  QString check_again_label() const { return check_again_label_; }
  void set_check_again_label(const QString& value) {
    if (check_again_label_ == value) return;
    check_again_label_ = value;
    Q_EMIT check_again_label_changed();
  }
  QString choose_folder_label() const { return choose_folder_label_; }
  void set_choose_folder_label(const QString& value) {
    if (choose_folder_label_ == value) return;
    choose_folder_label_ = value;
    Q_EMIT choose_folder_label_changed();
  }
  QString clear_search_label() const { return clear_search_label_; }
  void set_clear_search_label(const QString& value) {
    if (clear_search_label_ == value) return;
    clear_search_label_ = value;
    Q_EMIT clear_search_label_changed();
  }
  QString close_label() const { return close_label_; }
  void set_close_label(const QString& value) {
    if (close_label_ == value) return;
    close_label_ = value;
    Q_EMIT close_label_changed();
  }
  QString devices_title() const { return devices_title_; }
  void set_devices_title(const QString& value) {
    if (devices_title_ == value) return;
    devices_title_ = value;
    Q_EMIT devices_title_changed();
  }
  QString disk_full_title() const { return disk_full_title_; }
  void set_disk_full_title(const QString& value) {
    if (disk_full_title_ == value) return;
    disk_full_title_ = value;
    Q_EMIT disk_full_title_changed();
  }
  QString dismiss_label() const { return dismiss_label_; }
  void set_dismiss_label(const QString& value) {
    if (dismiss_label_ == value) return;
    dismiss_label_ = value;
    Q_EMIT dismiss_label_changed();
  }
  QString no_devices_text() const { return no_devices_text_; }
  void set_no_devices_text(const QString& value) {
    if (no_devices_text_ == value) return;
    no_devices_text_ = value;
    Q_EMIT no_devices_text_changed();
  }
  QString folder_size_label() const { return folder_size_label_; }
  void set_folder_size_label(const QString& value) {
    if (folder_size_label_ == value) return;
    folder_size_label_ = value;
    Q_EMIT folder_size_label_changed();
  }
  QString phone_label() const { return phone_label_; }
  void set_phone_label(const QString& value) {
    if (phone_label_ == value) return;
    phone_label_ = value;
    Q_EMIT phone_label_changed();
  }
  QString tablet_label() const { return tablet_label_; }
  void set_tablet_label(const QString& value) {
    if (tablet_label_ == value) return;
    tablet_label_ = value;
    Q_EMIT tablet_label_changed();
  }
  QString language_footnote() const { return language_footnote_; }
  void set_language_footnote(const QString& value) {
    if (language_footnote_ == value) return;
    language_footnote_ = value;
    Q_EMIT language_footnote_changed();
  }
  QString language_title() const { return language_title_; }
  void set_language_title(const QString& value) {
    if (language_title_ == value) return;
    language_title_ = value;
    Q_EMIT language_title_changed();
  }
  QString network_label() const { return network_label_; }
  void set_network_label(const QString& value) {
    if (network_label_ == value) return;
    network_label_ = value;
    Q_EMIT network_label_changed();
  }
  QString no_folder_title() const { return no_folder_title_; }
  void set_no_folder_title(const QString& value) {
    if (no_folder_title_ == value) return;
    no_folder_title_ = value;
    Q_EMIT no_folder_title_changed();
  }
  QString no_folder_body() const { return no_folder_body_; }
  void set_no_folder_body(const QString& value) {
    if (no_folder_body_ == value) return;
    no_folder_body_ = value;
    Q_EMIT no_folder_body_changed();
  }
  QString no_match_body() const { return no_match_body_; }
  void set_no_match_body(const QString& value) {
    if (no_match_body_ == value) return;
    no_match_body_ = value;
    Q_EMIT no_match_body_changed();
  }
  QString ok_label() const { return ok_label_; }
  void set_ok_label(const QString& value) {
    if (ok_label_ == value) return;
    ok_label_ = value;
    Q_EMIT ok_label_changed();
  }
  QString open_in_browser_label() const { return open_in_browser_label_; }
  void set_open_in_browser_label(const QString& value) {
    if (open_in_browser_label_ == value) return;
    open_in_browser_label_ = value;
    Q_EMIT open_in_browser_label_changed();
  }
  QString allow_label() const { return allow_label_; }
  void set_allow_label(const QString& value) {
    if (allow_label_ == value) return;
    allow_label_ = value;
    Q_EMIT allow_label_changed();
  }
  QString deny_label() const { return deny_label_; }
  void set_deny_label(const QString& value) {
    if (deny_label_ == value) return;
    deny_label_ = value;
    Q_EMIT deny_label_changed();
  }
  QString pairing_label() const { return pairing_label_; }
  void set_pairing_label(const QString& value) {
    if (pairing_label_ == value) return;
    pairing_label_ = value;
    Q_EMIT pairing_label_changed();
  }
  QString pairing_qr_label() const { return pairing_qr_label_; }
  void set_pairing_qr_label(const QString& value) {
    if (pairing_qr_label_ == value) return;
    pairing_qr_label_ = value;
    Q_EMIT pairing_qr_label_changed();
  }
  QString play_body() const { return play_body_; }
  void set_play_body(const QString& value) {
    if (play_body_ == value) return;
    play_body_ = value;
    Q_EMIT play_body_changed();
  }
  QString play_qr_label() const { return play_qr_label_; }
  void set_play_qr_label(const QString& value) {
    if (play_qr_label_ == value) return;
    play_qr_label_ = value;
    Q_EMIT play_qr_label_changed();
  }
  QString play_title() const { return play_title_; }
  void set_play_title(const QString& value) {
    if (play_title_ == value) return;
    play_title_ = value;
    Q_EMIT play_title_changed();
  }
  QString quit_label() const { return quit_label_; }
  void set_quit_label(const QString& value) {
    if (quit_label_ == value) return;
    quit_label_ = value;
    Q_EMIT quit_label_changed();
  }
  QString quit_body() const { return quit_body_; }
  void set_quit_body(const QString& value) {
    if (quit_body_ == value) return;
    quit_body_ = value;
    Q_EMIT quit_body_changed();
  }
  QString quit_title() const { return quit_title_; }
  void set_quit_title(const QString& value) {
    if (quit_title_ == value) return;
    quit_title_ = value;
    Q_EMIT quit_title_changed();
  }
  QString remove_label() const { return remove_label_; }
  void set_remove_label(const QString& value) {
    if (remove_label_ == value) return;
    remove_label_ = value;
    Q_EMIT remove_label_changed();
  }
  QString remove_body() const { return remove_body_; }
  void set_remove_body(const QString& value) {
    if (remove_body_ == value) return;
    remove_body_ = value;
    Q_EMIT remove_body_changed();
  }
  QString renew_now_label() const { return renew_now_label_; }
  void set_renew_now_label(const QString& value) {
    if (renew_now_label_ == value) return;
    renew_now_label_ = value;
    Q_EMIT renew_now_label_changed();
  }
  QString search_placeholder() const { return search_placeholder_; }
  void set_search_placeholder(const QString& value) {
    if (search_placeholder_ == value) return;
    search_placeholder_ = value;
    Q_EMIT search_placeholder_changed();
  }
  QString show_all_languages_label() const { return show_all_languages_label_; }
  void set_show_all_languages_label(const QString& value) {
    if (show_all_languages_label_ == value) return;
    show_all_languages_label_ = value;
    Q_EMIT show_all_languages_label_changed();
  }
  QString system_language_label() const { return system_language_label_; }
  void set_system_language_label(const QString& value) {
    if (system_language_label_ == value) return;
    system_language_label_ = value;
    Q_EMIT system_language_label_changed();
  }
  QString too_long_title() const { return too_long_title_; }
  void set_too_long_title(const QString& value) {
    if (too_long_title_ == value) return;
    too_long_title_ = value;
    Q_EMIT too_long_title_changed();
  }

 Q_SIGNALS:
  void about_blurb_changed();
  void about_title_changed();
  void add_device_label_changed();
  void archive_failed_title_changed();
  void back_to_devices_label_changed();
  void cancel_label_changed();
  void check_again_label_changed();
  void choose_folder_label_changed();
  void clear_search_label_changed();
  void close_label_changed();
  void devices_title_changed();
  void disk_full_title_changed();
  void dismiss_label_changed();
  void no_devices_text_changed();
  void folder_size_label_changed();
  void phone_label_changed();
  void tablet_label_changed();
  void language_footnote_changed();
  void language_title_changed();
  void network_label_changed();
  void no_folder_title_changed();
  void no_folder_body_changed();
  void no_match_body_changed();
  void ok_label_changed();
  void open_in_browser_label_changed();
  void allow_label_changed();
  void deny_label_changed();
  void pairing_label_changed();
  void pairing_qr_label_changed();
  void play_body_changed();
  void play_qr_label_changed();
  void play_title_changed();
  void quit_label_changed();
  void quit_body_changed();
  void quit_title_changed();
  void remove_label_changed();
  void remove_body_changed();
  void renew_now_label_changed();
  void search_placeholder_changed();
  void show_all_languages_label_changed();
  void system_language_label_changed();
  void too_long_title_changed();

 private:
  QString about_blurb_;
  QString about_title_;
  QString add_device_label_;
  QString archive_failed_title_;
  QString back_to_devices_label_;
  QString cancel_label_;
  QString check_again_label_;
  QString choose_folder_label_;
  QString clear_search_label_;
  QString close_label_;
  QString devices_title_;
  QString disk_full_title_;
  QString dismiss_label_;
  QString no_devices_text_;
  QString folder_size_label_;
  QString phone_label_;
  QString tablet_label_;
  QString language_footnote_;
  QString language_title_;
  QString network_label_;
  QString no_folder_title_;
  QString no_folder_body_;
  QString no_match_body_;
  QString ok_label_;
  QString open_in_browser_label_;
  QString allow_label_;
  QString deny_label_;
  QString pairing_label_;
  QString pairing_qr_label_;
  QString play_body_;
  QString play_qr_label_;
  QString play_title_;
  QString quit_label_;
  QString quit_body_;
  QString quit_title_;
  QString remove_label_;
  QString remove_body_;
  QString renew_now_label_;
  QString search_placeholder_;
  QString show_all_languages_label_;
  QString system_language_label_;
  QString too_long_title_;
};

}  // namespace holvane_desktop::ui
