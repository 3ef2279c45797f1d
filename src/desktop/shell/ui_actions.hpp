// The main window's user actions, each one event for the core.
#pragma once

#include <memory>
#include <string>

#include "core/app/events.hpp"

namespace holvane_desktop::shell {

namespace app = holvane_core::app;

struct ShellCell;

// Everything a user does in the main window, each turned into one event dispatched at once on the
// UI thread. Handlers hold the shell weakly: once it is gone they do nothing.
class UiActions {
 public:
  explicit UiActions(std::weak_ptr<ShellCell> cell) : cell_(std::move(cell)) {}

  void add_device() const;
  void allow_pair() const;
  void ask_remove(const std::string& device_id) const;
  void back_to_devices() const;
  void cancel_quit() const;
  void cancel_remove() const;
  void check_disk_again() const;
  void choose_folder(const std::string& device_id) const;
  void choose_language(const std::string& tag) const;
  void clear_language_query() const;
  void close_language_menu() const;
  void confirm_quit() const;
  void confirm_remove() const;
  void copy_code() const;
  void deny_pair() const;
  void dismiss_folder_error() const;
  void dismiss_too_long(const std::string& device_id) const;
  void language_query_changed(const std::string& text) const;
  void open_about() const;
  void open_folder(const std::string& device_id) const;
  void open_play_store() const;
  void renew_now() const;
  void toggle_language_menu() const;
  void toggle_too_long(const std::string& device_id) const;
  // The window's close request: true when the window is to be hidden, false to keep it shown.
  bool close_requested() const;

 private:
  void dispatch(app::Event event) const;
  std::weak_ptr<ShellCell> cell_;
};

}  // namespace holvane_desktop::shell
