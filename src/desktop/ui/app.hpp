// The main window's surface towards the shell: the plain properties the shell writes (only
// menu_query is also written by the window), the three row models and the callbacks the window
// raises. It holds no logic; every value arrives finished. UI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace holvane_desktop::ui {

class App : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString product_name READ product_name WRITE set_product_name NOTIFY product_name_changed)
  Q_PROPERTY(QString screen READ screen WRITE set_screen NOTIFY screen_changed)
  Q_PROPERTY(bool has_devices READ has_devices WRITE set_has_devices NOTIFY has_devices_changed)
  Q_PROPERTY(QString pairing_title READ pairing_title WRITE set_pairing_title NOTIFY pairing_title_changed)
  Q_PROPERTY(QString pairing_instruction READ pairing_instruction WRITE set_pairing_instruction NOTIFY pairing_instruction_changed)
  Q_PROPERTY(QString network_hint READ network_hint WRITE set_network_hint NOTIFY network_hint_changed)
  Q_PROPERTY(QImage pairing_qr READ pairing_qr WRITE set_pairing_qr NOTIFY pairing_qr_changed)
  Q_PROPERTY(float code_life READ code_life WRITE set_code_life NOTIFY code_life_changed)
  Q_PROPERTY(QString code_countdown_text READ code_countdown_text WRITE set_code_countdown_text NOTIFY code_countdown_text_changed)
  Q_PROPERTY(QString copy_label READ copy_label WRITE set_copy_label NOTIFY copy_label_changed)
  Q_PROPERTY(QString this_computer_text READ this_computer_text WRITE set_this_computer_text NOTIFY this_computer_text_changed)
  Q_PROPERTY(QImage store_qr READ store_qr WRITE set_store_qr NOTIFY store_qr_changed)
  Q_PROPERTY(QString devices_summary READ devices_summary WRITE set_devices_summary NOTIFY devices_summary_changed)
  Q_PROPERTY(QString disk_alert_text READ disk_alert_text WRITE set_disk_alert_text NOTIFY disk_alert_text_changed)
  Q_PROPERTY(float disk_fill READ disk_fill WRITE set_disk_fill NOTIFY disk_fill_changed)
  Q_PROPERTY(QString disk_used_text READ disk_used_text WRITE set_disk_used_text NOTIFY disk_used_text_changed)
  Q_PROPERTY(QString disk_free_text READ disk_free_text WRITE set_disk_free_text NOTIFY disk_free_text_changed)
  Q_PROPERTY(QString disk_full_text READ disk_full_text WRITE set_disk_full_text NOTIFY disk_full_text_changed)
  Q_PROPERTY(QString archive_alert_text READ archive_alert_text WRITE set_archive_alert_text NOTIFY archive_alert_text_changed)
  Q_PROPERTY(bool remove_open READ remove_open WRITE set_remove_open NOTIFY remove_open_changed)
  Q_PROPERTY(QString remove_title READ remove_title WRITE set_remove_title NOTIFY remove_title_changed)
  Q_PROPERTY(QString language_name READ language_name WRITE set_language_name NOTIFY language_name_changed)
  Q_PROPERTY(QString language_label READ language_label WRITE set_language_label NOTIFY language_label_changed)
  Q_PROPERTY(bool menu_open READ menu_open WRITE set_menu_open NOTIFY menu_open_changed)
  Q_PROPERTY(QString menu_query READ menu_query WRITE set_menu_query NOTIFY menu_query_changed)
  Q_PROPERTY(bool menu_searching READ menu_searching WRITE set_menu_searching NOTIFY menu_searching_changed)
  Q_PROPERTY(QString menu_heading READ menu_heading WRITE set_menu_heading NOTIFY menu_heading_changed)
  Q_PROPERTY(QString menu_count_text READ menu_count_text WRITE set_menu_count_text NOTIFY menu_count_text_changed)
  Q_PROPERTY(QString menu_no_match_text READ menu_no_match_text WRITE set_menu_no_match_text NOTIFY menu_no_match_text_changed)
  Q_PROPERTY(bool menu_system_chosen READ menu_system_chosen WRITE set_menu_system_chosen NOTIFY menu_system_chosen_changed)
  Q_PROPERTY(QString menu_system_name READ menu_system_name WRITE set_menu_system_name NOTIFY menu_system_name_changed)
  Q_PROPERTY(QString network_name READ network_name WRITE set_network_name NOTIFY network_name_changed)
  Q_PROPERTY(QString network_summary READ network_summary WRITE set_network_summary NOTIFY network_summary_changed)
  Q_PROPERTY(QString notice_title READ notice_title WRITE set_notice_title NOTIFY notice_title_changed)
  Q_PROPERTY(QString notice_body READ notice_body WRITE set_notice_body NOTIFY notice_body_changed)
  Q_PROPERTY(QString pair_title READ pair_title WRITE set_pair_title NOTIFY pair_title_changed)
  Q_PROPERTY(QString pair_body READ pair_body WRITE set_pair_body NOTIFY pair_body_changed)
  Q_PROPERTY(QString pair_code READ pair_code WRITE set_pair_code NOTIFY pair_code_changed)
  Q_PROPERTY(QString pair_name_warning READ pair_name_warning WRITE set_pair_name_warning NOTIFY pair_name_warning_changed)
  Q_PROPERTY(bool quit_open READ quit_open WRITE set_quit_open NOTIFY quit_open_changed)
  Q_PROPERTY(QAbstractItemModel* devices READ devices NOTIFY devices_changed)
  Q_PROPERTY(QAbstractItemModel* menu_rows READ menu_rows NOTIFY menu_rows_changed)
  Q_PROPERTY(QAbstractItemModel* too_long_alerts READ too_long_alerts NOTIFY too_long_alerts_changed)

 public:
  using Handler = std::function<void()>;
  using TextHandler = std::function<void(const QString&)>;

  explicit App(QObject* parent = nullptr);

  QString product_name() const { return product_name_; }
  void set_product_name(const QString& value);
  QString screen() const { return screen_; }
  void set_screen(const QString& value);
  bool has_devices() const { return has_devices_; }
  void set_has_devices(bool value);
  QString pairing_title() const { return pairing_title_; }
  void set_pairing_title(const QString& value);
  QString pairing_instruction() const { return pairing_instruction_; }
  void set_pairing_instruction(const QString& value);
  QString network_hint() const { return network_hint_; }
  void set_network_hint(const QString& value);
  QImage pairing_qr() const { return pairing_qr_; }
  void set_pairing_qr(const QImage& value);
  float code_life() const { return code_life_; }
  void set_code_life(float value);
  QString code_countdown_text() const { return code_countdown_text_; }
  void set_code_countdown_text(const QString& value);
  QString copy_label() const { return copy_label_; }
  void set_copy_label(const QString& value);
  QString this_computer_text() const { return this_computer_text_; }
  void set_this_computer_text(const QString& value);
  QImage store_qr() const { return store_qr_; }
  void set_store_qr(const QImage& value);
  QString devices_summary() const { return devices_summary_; }
  void set_devices_summary(const QString& value);
  QString disk_alert_text() const { return disk_alert_text_; }
  void set_disk_alert_text(const QString& value);
  float disk_fill() const { return disk_fill_; }
  void set_disk_fill(float value);
  QString disk_used_text() const { return disk_used_text_; }
  void set_disk_used_text(const QString& value);
  QString disk_free_text() const { return disk_free_text_; }
  void set_disk_free_text(const QString& value);
  QString disk_full_text() const { return disk_full_text_; }
  void set_disk_full_text(const QString& value);
  QString archive_alert_text() const { return archive_alert_text_; }
  void set_archive_alert_text(const QString& value);
  bool remove_open() const { return remove_open_; }
  void set_remove_open(bool value);
  QString remove_title() const { return remove_title_; }
  void set_remove_title(const QString& value);
  QString language_name() const { return language_name_; }
  void set_language_name(const QString& value);
  QString language_label() const { return language_label_; }
  void set_language_label(const QString& value);
  bool menu_open() const { return menu_open_; }
  void set_menu_open(bool value);
  QString menu_query() const { return menu_query_; }
  void set_menu_query(const QString& value);
  bool menu_searching() const { return menu_searching_; }
  void set_menu_searching(bool value);
  QString menu_heading() const { return menu_heading_; }
  void set_menu_heading(const QString& value);
  QString menu_count_text() const { return menu_count_text_; }
  void set_menu_count_text(const QString& value);
  QString menu_no_match_text() const { return menu_no_match_text_; }
  void set_menu_no_match_text(const QString& value);
  bool menu_system_chosen() const { return menu_system_chosen_; }
  void set_menu_system_chosen(bool value);
  QString menu_system_name() const { return menu_system_name_; }
  void set_menu_system_name(const QString& value);
  QString network_name() const { return network_name_; }
  void set_network_name(const QString& value);
  QString network_summary() const { return network_summary_; }
  void set_network_summary(const QString& value);
  QString notice_title() const { return notice_title_; }
  void set_notice_title(const QString& value);
  QString notice_body() const { return notice_body_; }
  void set_notice_body(const QString& value);
  QString pair_title() const { return pair_title_; }
  void set_pair_title(const QString& value);
  QString pair_body() const { return pair_body_; }
  void set_pair_body(const QString& value);
  QString pair_code() const { return pair_code_; }
  void set_pair_code(const QString& value);
  QString pair_name_warning() const { return pair_name_warning_; }
  void set_pair_name_warning(const QString& value);
  bool quit_open() const { return quit_open_; }
  void set_quit_open(bool value);

  QAbstractItemModel* devices() const { return devices_; }
  QAbstractItemModel* menu_rows() const { return menu_rows_; }
  QAbstractItemModel* too_long_alerts() const { return too_long_alerts_; }
  // Puts a model behind the property; the caller keeps owning it. The same model changes nothing.
  void set_devices(QAbstractItemModel* model);
  void set_menu_rows(QAbstractItemModel* model);
  void set_too_long_alerts(QAbstractItemModel* model);

  // Handler setters: each replaces the earlier handler; a callback without one does nothing.
  void on_add_device(Handler handler) { on_add_device_ = std::move(handler); }
  void on_allow_pair(Handler handler) { on_allow_pair_ = std::move(handler); }
  void on_ask_remove(TextHandler handler) { on_ask_remove_ = std::move(handler); }
  void on_back_to_devices(Handler handler) { on_back_to_devices_ = std::move(handler); }
  void on_cancel_quit(Handler handler) { on_cancel_quit_ = std::move(handler); }
  void on_cancel_remove(Handler handler) { on_cancel_remove_ = std::move(handler); }
  void on_check_disk_again(Handler handler) { on_check_disk_again_ = std::move(handler); }
  void on_choose_folder(TextHandler handler) { on_choose_folder_ = std::move(handler); }
  void on_choose_language(TextHandler handler) { on_choose_language_ = std::move(handler); }
  void on_clear_language_query(Handler handler) { on_clear_language_query_ = std::move(handler); }
  void on_close_language_menu(Handler handler) { on_close_language_menu_ = std::move(handler); }
  void on_confirm_quit(Handler handler) { on_confirm_quit_ = std::move(handler); }
  void on_confirm_remove(Handler handler) { on_confirm_remove_ = std::move(handler); }
  void on_copy_code(Handler handler) { on_copy_code_ = std::move(handler); }
  void on_deny_pair(Handler handler) { on_deny_pair_ = std::move(handler); }
  void on_dismiss_folder_error(Handler handler) { on_dismiss_folder_error_ = std::move(handler); }
  void on_dismiss_too_long(TextHandler handler) { on_dismiss_too_long_ = std::move(handler); }
  void on_language_query_changed(TextHandler handler) { on_language_query_changed_ = std::move(handler); }
  void on_open_about(Handler handler) { on_open_about_ = std::move(handler); }
  void on_open_folder(TextHandler handler) { on_open_folder_ = std::move(handler); }
  void on_open_play_store(Handler handler) { on_open_play_store_ = std::move(handler); }
  void on_renew_now(Handler handler) { on_renew_now_ = std::move(handler); }
  void on_toggle_language_menu(Handler handler) { on_toggle_language_menu_ = std::move(handler); }
  void on_toggle_too_long(TextHandler handler) { on_toggle_too_long_ = std::move(handler); }

  // The callbacks, raised by the window's input handlers only.
  Q_INVOKABLE void add_device();
  Q_INVOKABLE void allow_pair();
  Q_INVOKABLE void ask_remove(const QString& text);
  Q_INVOKABLE void back_to_devices();
  Q_INVOKABLE void cancel_quit();
  Q_INVOKABLE void cancel_remove();
  Q_INVOKABLE void check_disk_again();
  Q_INVOKABLE void choose_folder(const QString& text);
  Q_INVOKABLE void choose_language(const QString& text);
  Q_INVOKABLE void clear_language_query();
  Q_INVOKABLE void close_language_menu();
  Q_INVOKABLE void confirm_quit();
  Q_INVOKABLE void confirm_remove();
  Q_INVOKABLE void copy_code();
  Q_INVOKABLE void deny_pair();
  Q_INVOKABLE void dismiss_folder_error();
  Q_INVOKABLE void dismiss_too_long(const QString& text);
  Q_INVOKABLE void language_query_changed(const QString& text);
  Q_INVOKABLE void open_about();
  Q_INVOKABLE void open_folder(const QString& text);
  Q_INVOKABLE void open_play_store();
  Q_INVOKABLE void renew_now();
  Q_INVOKABLE void toggle_language_menu();
  Q_INVOKABLE void toggle_too_long(const QString& text);

 Q_SIGNALS:
  void product_name_changed();
  void screen_changed();
  void has_devices_changed();
  void pairing_title_changed();
  void pairing_instruction_changed();
  void network_hint_changed();
  void pairing_qr_changed();
  void code_life_changed();
  void code_countdown_text_changed();
  void copy_label_changed();
  void this_computer_text_changed();
  void store_qr_changed();
  void devices_summary_changed();
  void disk_alert_text_changed();
  void disk_fill_changed();
  void disk_used_text_changed();
  void disk_free_text_changed();
  void disk_full_text_changed();
  void archive_alert_text_changed();
  void remove_open_changed();
  void remove_title_changed();
  void language_name_changed();
  void language_label_changed();
  void menu_open_changed();
  void menu_query_changed();
  void menu_searching_changed();
  void menu_heading_changed();
  void menu_count_text_changed();
  void menu_no_match_text_changed();
  void menu_system_chosen_changed();
  void menu_system_name_changed();
  void network_name_changed();
  void network_summary_changed();
  void notice_title_changed();
  void notice_body_changed();
  void pair_title_changed();
  void pair_body_changed();
  void pair_code_changed();
  void pair_name_warning_changed();
  void quit_open_changed();
  void devices_changed();
  void menu_rows_changed();
  void too_long_alerts_changed();

 private:
  QString product_name_;
  QString screen_;
  bool has_devices_ = false;
  QString pairing_title_;
  QString pairing_instruction_;
  QString network_hint_;
  QImage pairing_qr_;
  float code_life_ = 0;
  QString code_countdown_text_;
  QString copy_label_;
  QString this_computer_text_;
  QImage store_qr_;
  QString devices_summary_;
  QString disk_alert_text_;
  float disk_fill_ = 0;
  QString disk_used_text_;
  QString disk_free_text_;
  QString disk_full_text_;
  QString archive_alert_text_;
  bool remove_open_ = false;
  QString remove_title_;
  QString language_name_;
  QString language_label_;
  bool menu_open_ = false;
  QString menu_query_;
  bool menu_searching_ = false;
  QString menu_heading_;
  QString menu_count_text_;
  QString menu_no_match_text_;
  bool menu_system_chosen_ = false;
  QString menu_system_name_;
  QString network_name_;
  QString network_summary_;
  QString notice_title_;
  QString notice_body_;
  QString pair_title_;
  QString pair_body_;
  QString pair_code_;
  QString pair_name_warning_;
  bool quit_open_ = false;
  QAbstractItemModel* devices_ = nullptr;
  QAbstractItemModel* menu_rows_ = nullptr;
  QAbstractItemModel* too_long_alerts_ = nullptr;
  Handler on_add_device_;
  Handler on_allow_pair_;
  TextHandler on_ask_remove_;
  Handler on_back_to_devices_;
  Handler on_cancel_quit_;
  Handler on_cancel_remove_;
  Handler on_check_disk_again_;
  TextHandler on_choose_folder_;
  TextHandler on_choose_language_;
  Handler on_clear_language_query_;
  Handler on_close_language_menu_;
  Handler on_confirm_quit_;
  Handler on_confirm_remove_;
  Handler on_copy_code_;
  Handler on_deny_pair_;
  Handler on_dismiss_folder_error_;
  TextHandler on_dismiss_too_long_;
  TextHandler on_language_query_changed_;
  Handler on_open_about_;
  TextHandler on_open_folder_;
  Handler on_open_play_store_;
  Handler on_renew_now_;
  Handler on_toggle_language_menu_;
  TextHandler on_toggle_too_long_;
};

}  // namespace holvane_desktop::ui
