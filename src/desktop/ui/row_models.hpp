// The window's three row models. The shell edits them one row at a time (append, insert, remove,
// replace), and each edit notifies the view of that row alone, so the delegates of unchanged rows
// stay as they are. UI thread only.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringListModel>
#include <QVariant>

#include <memory>
#include <vector>

namespace holvane_desktop::ui {

// One paired device. The `id` field is published as the role `device_id` and `state` as
// `device_state`: QML items already have properties of both names.
struct DeviceCardRow {
  QString choose_label;
  QString detail;
  bool folder_available = true;
  QString folder_description;
  QString folder_label;
  QString folder_name;
  QString folder_open_label;
  QString folder_path;
  QString folder_size;
  bool has_folder = false;
  QString id;
  QString kind;
  QString name;
  QString remove_device_label;
  QString state;
  QString status;

  const QString& key() const { return id; }
  friend bool operator==(const DeviceCardRow&, const DeviceCardRow&) = default;
};

// One language of the language menu.
struct LanguageRowRow {
  bool current = false;
  QString english;
  QString english_hit;
  QString english_post;
  QString english_pre;
  QString native;
  QString native_hit;
  QString native_post;
  QString native_pre;
  QString tag;

  const QString& key() const { return tag; }
  friend bool operator==(const LanguageRowRow&, const LanguageRowRow&) = default;
};

// One device's too-long paths banner. Its path list is a model of its own, released with the row
// once the views have heard of the edit; the row has no equality (the shell compares the alerts it
// was built from).
struct TooLongRow {
  QString body;
  QString dismiss_alert_label;
  bool expanded = false;
  QString id;
  QString more;
  std::unique_ptr<QStringListModel> paths;
  QString toggle_label;
  QString toggle_text;

  const QString& key() const { return id; }
};

class RowModelBase : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;
};

// Rows of one type; `Row` gives its role names and values through `RowTraits`.
template <class Row>
class RowModel final : public RowModelBase {
 public:
  explicit RowModel(QObject* parent = nullptr) : RowModelBase(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  size_t count() const { return rows_.size(); }
  const Row& row(size_t i) const { return rows_.at(i); }

  void append(Row row) { insert(rows_.size(), std::move(row)); }
  void insert(size_t i, Row row) {
    const int at = static_cast<int>(i);
    beginInsertRows(QModelIndex(), at, at);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(row));
    endInsertRows();
  }
  void remove(size_t i) {
    const int at = static_cast<int>(i);
    beginRemoveRows(QModelIndex(), at, at);
    Row gone = std::move(rows_[i]);  // released after the views have let go of the row
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  void replace(size_t i, Row row) {
    std::swap(rows_.at(i), row);  // the old row is released after the notification
    const QModelIndex at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at);
  }

 private:
  std::vector<Row> rows_;
};

using DeviceCardModel = RowModel<DeviceCardRow>;
using LanguageRowModel = RowModel<LanguageRowRow>;
using TooLongModel = RowModel<TooLongRow>;

extern template class RowModel<DeviceCardRow>;
extern template class RowModel<LanguageRowRow>;
extern template class RowModel<TooLongRow>;

}  // namespace holvane_desktop::ui
