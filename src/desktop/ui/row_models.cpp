/*
 * Publishes the fields of each row type to Qt views as named roles. A RowTraits specialisation
 * pairs a list of role names with a switch over field numbers. roleNames() numbers the names
 * upwards from Qt::UserRole, and data() subtracts that base again to reach the field.
 */
#include "desktop/ui/row_models.hpp"

namespace holvane_desktop::ui {

namespace {

// Left undefined, so a row type without its own specialisation fails to compile.
template <class Row>
struct RowTraits;

// Each field is one role, Qt::UserRole + its position in declaration order.
template <>
struct RowTraits<DeviceCardRow> {
  // The order must match the case numbers in value(). `device_id` is at position 10, so its role
  // is Qt::UserRole + 10, and case 10 returns `id`. A name inserted in the middle shifts every
  // later role.
  static constexpr const char* kNames[] = {
      "choose_label", "detail",    "folder_available", "folder_description", "folder_label", "folder_name",
      "folder_open_label", "folder_path", "folder_size", "has_folder",   "device_id",   "kind",
      "name", "remove_device_label", "device_state", "status"};
  static QVariant value(const DeviceCardRow& r, int field) {
    switch (field) {
      case 0: return r.choose_label;
      case 1: return r.detail;
      case 2: return r.folder_available;
      case 3: return r.folder_description;
      case 4: return r.folder_label;
      case 5: return r.folder_name;
      case 6: return r.folder_open_label;
      case 7: return r.folder_path;
      case 8: return r.folder_size;
      case 9: return r.has_folder;
      case 10: return r.id;
      case 11: return r.kind;
      case 12: return r.name;
      case 13: return r.remove_device_label;
      case 14: return r.state;
      case 15: return r.status;
      // Also answers Qt's built-in roles: they lie below Qt::UserRole, so their field number is
      // negative.
      default: return {};
    }
  }
};

template <>
struct RowTraits<LanguageRowRow> {
  static constexpr const char* kNames[] = {"current", "english", "english_hit", "english_post", "english_pre",
                                           "native",  "native_hit", "native_post", "native_pre", "tag"};
  static QVariant value(const LanguageRowRow& r, int field) {
    switch (field) {
      case 0: return r.current;
      case 1: return r.english;
      case 2: return r.english_hit;
      case 3: return r.english_post;
      case 4: return r.english_pre;
      case 5: return r.native;
      case 6: return r.native_hit;
      case 7: return r.native_post;
      case 8: return r.native_pre;
      case 9: return r.tag;
      default: return {};
    }
  }
};

template <>
struct RowTraits<TooLongRow> {
  static constexpr const char* kNames[] = {"body", "dismiss_alert_label", "expanded",   "device_id",
                                           "more", "paths",               "toggle_label", "toggle_text"};
  static QVariant value(const TooLongRow& r, int field) {
    switch (field) {
      case 0: return r.body;
      case 1: return r.dismiss_alert_label;
      case 2: return r.expanded;
      case 3: return r.id;
      case 4: return r.more;
      // The variant carries a bare pointer and owns nothing; it is valid only as long as the row
      // keeps its list.
      case 5: return QVariant::fromValue(static_cast<QObject*>(r.paths.get()));
      case 6: return r.toggle_label;
      case 7: return r.toggle_text;
      default: return {};
    }
  }
};

}  // namespace

template <class Row>
QVariant RowModel<Row>::data(const QModelIndex& index, int role) const {
  // An invalid index or a row past the end gives an empty variant.
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size()) return {};
  return RowTraits<Row>::value(rows_[static_cast<size_t>(index.row())], role - Qt::UserRole);
}

template <class Row>
QHash<int, QByteArray> RowModel<Row>::roleNames() const {
  QHash<int, QByteArray> names;
  int role = Qt::UserRole;
  for (const char* name : RowTraits<Row>::kNames) names.insert(role++, QByteArray(name));
  return names;
}

// The two member bodies above are visible only here and the header declares these instantiations
// extern, so each new row type needs a line here too.
template class RowModel<DeviceCardRow>;
template class RowModel<LanguageRowRow>;
template class RowModel<TooLongRow>;

}  // namespace holvane_desktop::ui
