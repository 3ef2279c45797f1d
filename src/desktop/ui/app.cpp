#include "desktop/ui/app.hpp"

#include "desktop/ui/guard.hpp"

namespace holvane_desktop::ui {

App::App(QObject* parent) : QObject(parent) {}

void App::set_product_name(const QString& value) {
  if (product_name_ == value) return;
  product_name_ = value;
  Q_EMIT product_name_changed();
}

void App::set_screen(const QString& value) {
  if (screen_ == value) return;
  screen_ = value;
  Q_EMIT screen_changed();
}

void App::set_has_devices(bool value) {
  if (has_devices_ == value) return;
  has_devices_ = value;
  Q_EMIT has_devices_changed();
}

void App::set_pairing_title(const QString& value) {
  if (pairing_title_ == value) return;
  pairing_title_ = value;
  Q_EMIT pairing_title_changed();
}

void App::set_pairing_instruction(const QString& value) {
  if (pairing_instruction_ == value) return;
  pairing_instruction_ = value;
  Q_EMIT pairing_instruction_changed();
}

void App::set_network_hint(const QString& value) {
  if (network_hint_ == value) return;
  network_hint_ = value;
  Q_EMIT network_hint_changed();
}

void App::set_pairing_qr(const QImage& value) {
  if (pairing_qr_ == value) return;
  pairing_qr_ = value;
  Q_EMIT pairing_qr_changed();
}

void App::set_code_life(float value) {
  if (code_life_ == value) return;
  code_life_ = value;
  Q_EMIT code_life_changed();
}

void App::set_code_countdown_text(const QString& value) {
  if (code_countdown_text_ == value) return;
  code_countdown_text_ = value;
  Q_EMIT code_countdown_text_changed();
}

void App::set_copy_label(const QString& value) {
  if (copy_label_ == value) return;
  copy_label_ = value;
  Q_EMIT copy_label_changed();
}

void App::set_this_computer_text(const QString& value) {
  if (this_computer_text_ == value) return;
  this_computer_text_ = value;
  Q_EMIT this_computer_text_changed();
}

void App::set_store_qr(const QImage& value) {
  if (store_qr_ == value) return;
  store_qr_ = value;
  Q_EMIT store_qr_changed();
}

void App::set_devices_summary(const QString& value) {
  if (devices_summary_ == value) return;
  devices_summary_ = value;
  Q_EMIT devices_summary_changed();
}

void App::set_disk_alert_text(const QString& value) {
  if (disk_alert_text_ == value) return;
  disk_alert_text_ = value;
  Q_EMIT disk_alert_text_changed();
}

void App::set_disk_fill(float value) {
  if (disk_fill_ == value) return;
  disk_fill_ = value;
  Q_EMIT disk_fill_changed();
}

void App::set_disk_used_text(const QString& value) {
  if (disk_used_text_ == value) return;
  disk_used_text_ = value;
  Q_EMIT disk_used_text_changed();
}

void App::set_disk_free_text(const QString& value) {
  if (disk_free_text_ == value) return;
  disk_free_text_ = value;
  Q_EMIT disk_free_text_changed();
}

void App::set_disk_full_text(const QString& value) {
  if (disk_full_text_ == value) return;
  disk_full_text_ = value;
  Q_EMIT disk_full_text_changed();
}

void App::set_archive_alert_text(const QString& value) {
  if (archive_alert_text_ == value) return;
  archive_alert_text_ = value;
  Q_EMIT archive_alert_text_changed();
}

void App::set_remove_open(bool value) {
  if (remove_open_ == value) return;
  remove_open_ = value;
  Q_EMIT remove_open_changed();
}

void App::set_remove_title(const QString& value) {
  if (remove_title_ == value) return;
  remove_title_ = value;
  Q_EMIT remove_title_changed();
}

void App::set_language_name(const QString& value) {
  if (language_name_ == value) return;
  language_name_ = value;
  Q_EMIT language_name_changed();
}

void App::set_language_label(const QString& value) {
  if (language_label_ == value) return;
  language_label_ = value;
  Q_EMIT language_label_changed();
}

void App::set_menu_open(bool value) {
  if (menu_open_ == value) return;
  menu_open_ = value;
  Q_EMIT menu_open_changed();
}

void App::set_menu_query(const QString& value) {
  if (menu_query_ == value) return;
  menu_query_ = value;
  Q_EMIT menu_query_changed();
}

void App::set_menu_searching(bool value) {
  if (menu_searching_ == value) return;
  menu_searching_ = value;
  Q_EMIT menu_searching_changed();
}

void App::set_menu_heading(const QString& value) {
  if (menu_heading_ == value) return;
  menu_heading_ = value;
  Q_EMIT menu_heading_changed();
}

void App::set_menu_count_text(const QString& value) {
  if (menu_count_text_ == value) return;
  menu_count_text_ = value;
  Q_EMIT menu_count_text_changed();
}

void App::set_menu_no_match_text(const QString& value) {
  if (menu_no_match_text_ == value) return;
  menu_no_match_text_ = value;
  Q_EMIT menu_no_match_text_changed();
}

void App::set_menu_system_chosen(bool value) {
  if (menu_system_chosen_ == value) return;
  menu_system_chosen_ = value;
  Q_EMIT menu_system_chosen_changed();
}

void App::set_menu_system_name(const QString& value) {
  if (menu_system_name_ == value) return;
  menu_system_name_ = value;
  Q_EMIT menu_system_name_changed();
}

void App::set_network_name(const QString& value) {
  if (network_name_ == value) return;
  network_name_ = value;
  Q_EMIT network_name_changed();
}

void App::set_network_summary(const QString& value) {
  if (network_summary_ == value) return;
  network_summary_ = value;
  Q_EMIT network_summary_changed();
}

void App::set_notice_title(const QString& value) {
  if (notice_title_ == value) return;
  notice_title_ = value;
  Q_EMIT notice_title_changed();
}

void App::set_notice_body(const QString& value) {
  if (notice_body_ == value) return;
  notice_body_ = value;
  Q_EMIT notice_body_changed();
}

void App::set_pair_title(const QString& value) {
  if (pair_title_ == value) return;
  pair_title_ = value;
  Q_EMIT pair_title_changed();
}

void App::set_pair_body(const QString& value) {
  if (pair_body_ == value) return;
  pair_body_ = value;
  Q_EMIT pair_body_changed();
}

void App::set_pair_code(const QString& value) {
  if (pair_code_ == value) return;
  pair_code_ = value;
  Q_EMIT pair_code_changed();
}

void App::set_pair_name_warning(const QString& value) {
  if (pair_name_warning_ == value) return;
  pair_name_warning_ = value;
  Q_EMIT pair_name_warning_changed();
}

void App::set_quit_open(bool value) {
  if (quit_open_ == value) return;
  quit_open_ = value;
  Q_EMIT quit_open_changed();
}

void App::set_devices(QAbstractItemModel* model) {
  if (devices_ == model) return;
  devices_ = model;
  Q_EMIT devices_changed();
}

void App::set_menu_rows(QAbstractItemModel* model) {
  if (menu_rows_ == model) return;
  menu_rows_ = model;
  Q_EMIT menu_rows_changed();
}

void App::set_too_long_alerts(QAbstractItemModel* model) {
  if (too_long_alerts_ == model) return;
  too_long_alerts_ = model;
  Q_EMIT too_long_alerts_changed();
}

void App::add_device() {
  guarded("add_device", [&] {
    if (on_add_device_) on_add_device_();
  });
}

void App::allow_pair() {
  guarded("allow_pair", [&] {
    if (on_allow_pair_) on_allow_pair_();
  });
}

void App::ask_remove(const QString& text) {
  guarded("ask_remove", [&] {
    if (on_ask_remove_) on_ask_remove_(text);
  });
}

void App::back_to_devices() {
  guarded("back_to_devices", [&] {
    if (on_back_to_devices_) on_back_to_devices_();
  });
}

void App::cancel_quit() {
  guarded("cancel_quit", [&] {
    if (on_cancel_quit_) on_cancel_quit_();
  });
}

void App::cancel_remove() {
  guarded("cancel_remove", [&] {
    if (on_cancel_remove_) on_cancel_remove_();
  });
}

void App::check_disk_again() {
  guarded("check_disk_again", [&] {
    if (on_check_disk_again_) on_check_disk_again_();
  });
}

void App::choose_folder(const QString& text) {
  guarded("choose_folder", [&] {
    if (on_choose_folder_) on_choose_folder_(text);
  });
}

void App::choose_language(const QString& text) {
  guarded("choose_language", [&] {
    if (on_choose_language_) on_choose_language_(text);
  });
}

void App::clear_language_query() {
  guarded("clear_language_query", [&] {
    if (on_clear_language_query_) on_clear_language_query_();
  });
}

void App::close_language_menu() {
  guarded("close_language_menu", [&] {
    if (on_close_language_menu_) on_close_language_menu_();
  });
}

void App::confirm_quit() {
  guarded("confirm_quit", [&] {
    if (on_confirm_quit_) on_confirm_quit_();
  });
}

void App::confirm_remove() {
  guarded("confirm_remove", [&] {
    if (on_confirm_remove_) on_confirm_remove_();
  });
}

void App::copy_code() {
  guarded("copy_code", [&] {
    if (on_copy_code_) on_copy_code_();
  });
}

void App::deny_pair() {
  guarded("deny_pair", [&] {
    if (on_deny_pair_) on_deny_pair_();
  });
}

void App::dismiss_folder_error() {
  guarded("dismiss_folder_error", [&] {
    if (on_dismiss_folder_error_) on_dismiss_folder_error_();
  });
}

void App::dismiss_too_long(const QString& text) {
  guarded("dismiss_too_long", [&] {
    if (on_dismiss_too_long_) on_dismiss_too_long_(text);
  });
}

void App::language_query_changed(const QString& text) {
  guarded("language_query_changed", [&] {
    if (on_language_query_changed_) on_language_query_changed_(text);
  });
}

void App::open_about() {
  guarded("open_about", [&] {
    if (on_open_about_) on_open_about_();
  });
}

void App::open_folder(const QString& text) {
  guarded("open_folder", [&] {
    if (on_open_folder_) on_open_folder_(text);
  });
}

void App::open_play_store() {
  guarded("open_play_store", [&] {
    if (on_open_play_store_) on_open_play_store_();
  });
}

void App::renew_now() {
  guarded("renew_now", [&] {
    if (on_renew_now_) on_renew_now_();
  });
}

void App::toggle_language_menu() {
  guarded("toggle_language_menu", [&] {
    if (on_toggle_language_menu_) on_toggle_language_menu_();
  });
}

void App::toggle_too_long(const QString& text) {
  guarded("toggle_too_long", [&] {
    if (on_toggle_too_long_) on_toggle_too_long_(text);
  });
}

}  // namespace holvane_desktop::ui
