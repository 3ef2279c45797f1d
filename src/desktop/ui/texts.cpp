#include "desktop/ui/texts.hpp"

#include "core/i18n/catalog.hpp"
#include "desktop/ui/strings.hpp"

namespace holvane_desktop::ui {

namespace {

namespace entry = holvane_core::i18n::entry;

struct Text {
  void (Strings::*set)(const QString&);
  size_t entry;
};

constexpr Text kTexts[] = {
    {&Strings::set_about_blurb, entry::about_blurb},
    {&Strings::set_about_title, entry::about_title},
    {&Strings::set_add_device_label, entry::add_device_label},
    {&Strings::set_archive_failed_title, entry::archive_failed_title},
    {&Strings::set_back_to_devices_label, entry::back_to_devices_label},
    {&Strings::set_cancel_label, entry::cancel_label},
    {&Strings::set_check_again_label, entry::check_again_label},
    {&Strings::set_choose_folder_label, entry::choose_folder_label},
    {&Strings::set_clear_search_label, entry::clear_search_label},
    {&Strings::set_close_label, entry::close_label},
    {&Strings::set_devices_title, entry::devices_title},
    {&Strings::set_disk_full_title, entry::disk_full_title},
    {&Strings::set_dismiss_label, entry::dismiss_label},
    {&Strings::set_no_devices_text, entry::no_devices_text},
    {&Strings::set_folder_size_label, entry::folder_size_label},
    {&Strings::set_phone_label, entry::phone_label},
    {&Strings::set_tablet_label, entry::tablet_label},
    {&Strings::set_language_footnote, entry::language_footnote},
    {&Strings::set_language_title, entry::language_title},
    {&Strings::set_network_label, entry::network_label},
    {&Strings::set_no_folder_title, entry::no_folder_title},
    {&Strings::set_no_folder_body, entry::no_folder_body},
    {&Strings::set_no_match_body, entry::no_match_body},
    {&Strings::set_ok_label, entry::ok_label},
    {&Strings::set_open_in_browser_label, entry::open_in_browser_label},
    {&Strings::set_allow_label, entry::allow_label},
    {&Strings::set_deny_label, entry::deny_label},
    {&Strings::set_pairing_label, entry::pairing_label},
    {&Strings::set_pairing_qr_label, entry::pairing_qr_label},
    {&Strings::set_play_body, entry::play_body},
    {&Strings::set_play_qr_label, entry::play_qr_label},
    {&Strings::set_play_title, entry::play_title},
    {&Strings::set_quit_label, entry::quit_label},
    {&Strings::set_quit_body, entry::quit_body},
    {&Strings::set_quit_title, entry::quit_title},
    {&Strings::set_remove_label, entry::remove_label},
    {&Strings::set_remove_body, entry::remove_body},
    {&Strings::set_renew_now_label, entry::renew_now_label},
    {&Strings::set_search_placeholder, entry::search_placeholder},
    {&Strings::set_show_all_languages_label, entry::show_all_languages_label},
    {&Strings::set_system_language_label, entry::system_language_label},
    {&Strings::set_too_long_title, entry::too_long_title},
};
static_assert(std::size(kTexts) == 42);

}  // namespace

void set_strings(Strings& strings, holvane_core::i18n::Lang lang) {
  const auto& catalog = holvane_core::i18n::catalog(lang);
  for (const Text& text : kTexts) {
    const std::string_view value = catalog[text.entry];
    (strings.*text.set)(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
  }
}

}  // namespace holvane_desktop::ui
