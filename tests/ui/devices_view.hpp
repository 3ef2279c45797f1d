// Devices-screen views worded from the catalogue of one language, as the core words them.
#pragma once

#include <string>
#include <vector>

#include "core/app/view_model.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "support.hpp"

namespace holvane_ui_test {

namespace i18n = holvane_core::i18n;
namespace cat = holvane_core::i18n::entry;
using holvane_core::app::DeviceState;

// Copies the catalogue text into an owned string, with any placeholders left as they stand; the
// overload below fills them from name and value pairs.
inline std::string tr(i18n::Lang lang, size_t number) { return std::string(i18n::text(lang, number)); }
inline std::string tr(i18n::Lang lang, size_t number, std::initializer_list<i18n::FillArg> args) {
  return i18n::fill(i18n::text(lang, number), args);
}

// A device id of 32 lowercase hex digits made from `n`.
inline std::string device_id(int n) {
  std::string id(32, '0');
  const char* hex = "0123456789abcdef";
  // Writes the low 32 bits of n from the right, one hex digit per four bits, so n = 26 ends in
  // "1a". Only positions 24 to 31 are touched, so the 'a' set at position 0 never overwrites a
  // digit and different n give different ids.
  for (int i = 0; i < 8; ++i) id[31 - i] = hex[(n >> (4 * i)) & 15];
  id[0] = 'a';
  return id;
}

// Device n: states, kinds and folders vary with n so that every look appears among a few cards.
inline holvane_core::app::DeviceCard device_card(i18n::Lang lang, int n) {
  static const char* const names[] = {"Pixel 8", "Galaxy Tab S9", "Moto G", "OnePlus 12", "Redmi Note 13",
                                      "Nokia X30", "Fairphone 5", "Xperia 10"};
  holvane_core::app::DeviceCard card;
  card.id = device_id(n);
  // n must not be negative, since the remainder is used as an index here and for the states. Names
  // repeat after eight cards, so cards 0 and 8 share a name but not an id.
  card.name = names[n % 8];
  card.detail = tr(lang, cat::device_subtitle, {{"version", "14"}, {"when", tr(lang, cat::today)}});
  card.remove_label = tr(lang, cat::remove_named, {{"name", card.name}});
  card.choose_label = tr(lang, cat::choose_folder_for, {{"name", card.name}});
  // Remainder 1 is the slot of "Galaxy Tab S9" in names, so reordering that array means changing
  // this test too.
  card.kind = n % 8 == 1 ? holvane_core::protocol::device::DeviceKind::Tablet : holvane_core::protocol::device::DeviceKind::Phone;
  static const DeviceState states[] = {DeviceState::Connected, DeviceState::Receiving, DeviceState::Offline,
                                       DeviceState::Paused, DeviceState::Expired};
  // Five states against eight names: a pairing of name and state comes back only after 40 cards.
  card.state = states[n % 5];
  switch (card.state) {
    case DeviceState::Connected: card.status = tr(lang, cat::status_connected); break;
    case DeviceState::Receiving:
      card.status = i18n::plural(lang, i18n::triple(lang, cat::receiving_files_left_one), 12);
      break;
    case DeviceState::Paused: card.status = tr(lang, cat::status_paused_disk_full); break;
    case DeviceState::Offline:
      // The plural text for 3 hours is built first and then placed in the {when} slot of the
      // status sentence.
      card.status = tr(lang, cat::status_offline_seen,
                       {{"when", i18n::plural(lang, i18n::triple(lang, cat::hours_ago_one), 3)}});
      break;
    case DeviceState::Expired: card.status = tr(lang, cat::status_expired); break;
  }
  // Cards 2, 5, 8 and so on get no folder, which covers the look of a device without one.
  if (n % 3 != 2) {
    holvane_core::app::FolderView folder;
    folder.name = n % 3 == 0 ? "Pictures" : "Phone backup";
    folder.path = "/home/ana/" + folder.name;
    folder.available = n % 4 != 3;
    folder.size = folder.available ? "3.2 GB" : tr(lang, cat::not_available);
    folder.label = tr(lang, cat::folder_named, {{"name", folder.name}});
    folder.description = folder.path + " · " + folder.size;
    // The open label varies separately from availability: card 3 has an unavailable folder with a
    // label, card 4 an available folder without one.
    if (n % 6 != 4) folder.open_label = tr(lang, cat::open_folder_named, {{"name", folder.name}});
    card.folder = folder;
  }
  return card;
}

inline holvane_core::app::TooLongAlert too_long_alert(i18n::Lang lang, int n, size_t count, bool expanded) {
  holvane_core::app::TooLongAlert alert;
  alert.id = device_id(n);
  // Takes the name from the card built for the same n, so the alert's id and name match that card.
  const std::string name = device_card(lang, n).name;
  // The plural form is chosen by count first, and its result then serves as the template for the
  // name.
  alert.body = i18n::fill(i18n::plural(lang, i18n::triple(lang, cat::too_long_message_one), count), {{"name", name}});
  alert.expanded = expanded;
  alert.toggle_text = tr(lang, expanded ? cat::hide_paths : cat::show_paths);
  alert.toggle_label = tr(lang, expanded ? cat::hide_paths_of : cat::show_paths_of, {{"name", name}});
  alert.dismiss_label = tr(lang, cat::dismiss_for, {{"name", name}});
  if (expanded) {
    // Lists at most three paths; a collapsed alert gets neither paths nor a remainder text.
    for (size_t i = 0; i < std::min<size_t>(count, 3); ++i) {
      alert.paths.push_back("DCIM/Camera/Holiday " + std::to_string(2020 + i) +
                            "/a very long folder name that keeps going/IMG_" + std::to_string(1000 + i) + ".jpg");
    }
    // With count 25, three paths are listed and the text speaks of 22 more. With three or fewer
    // nothing remains, so the text is left unset.
    if (count > alert.paths.size()) {
      alert.more = i18n::plural(lang, i18n::triple(lang, cat::and_more_one), count - alert.paths.size());
    }
  }
  return alert;
}

// The devices screen with `count` devices and, when `alerts`, every banner.
inline holvane_core::app::ViewModel devices_view(i18n::Lang lang, int count, bool alerts) {
  // Starts from the shared pairing view and turns it into the devices screen, so whatever is not
  // overwritten below keeps that view's values.
  holvane_core::app::ViewModel view = pairing_view();
  view.screen = holvane_core::app::Screen::Devices;
  view.pairing.reset();
  for (int n = 0; n < count; ++n) view.devices.cards.push_back(device_card(lang, n));
  if (count > 0) {
    const std::string devices = i18n::plural(lang, i18n::triple(lang, cat::device_count_one), static_cast<uint64_t>(count));
    const std::string online =
        i18n::plural(lang, i18n::triple(lang, cat::online_count_one), static_cast<uint64_t>((count + 1) / 2));
    view.devices.summary = devices + " · " + online;
  }
  if (alerts) {
    holvane_core::app::DiskAlert disk;
    disk.body = tr(lang, cat::disk_full_body, {{"free", "1.2 GB"}, {"names", "Pixel 8"}});
    disk.used = tr(lang, cat::disk_used, {{"size", "498.8 GB"}});
    disk.free_of_total = tr(lang, cat::disk_free_of_total, {{"free", "1.2 GB"}, {"total", "500.0 GB"}});
    disk.percent = tr(lang, cat::disk_percent_full, {{"percent", "99%"}});
    // The disk figures are fixed strings that must agree by hand: 500.0 less 1.2 is 498.8, which
    // is 99.76 percent, cut down to 997 per mille and 99%.
    disk.per_mille = 997;
    view.devices.disk = disk;
    view.devices.archive_alert = tr(lang, cat::archive_failed_body, {{"names", "Pixel 8"}});
    // One expanded alert with a remainder and one collapsed alert for a single file. They belong
    // to devices 0 and 2 whatever count is, so both have a matching card only from three devices
    // up.
    view.devices.too_long.push_back(too_long_alert(lang, 0, 25, true));
    view.devices.too_long.push_back(too_long_alert(lang, 2, 1, false));
  }
  return view;
}

}  // namespace holvane_ui_test
