// The probe of the end-to-end test's build of the program. Only when HOLVANE_E2E_DIR names a folder
// does it act: archives use five-minute periods, the clock
// runs ahead by the whole seconds in <dir>/clock_offset, the disk probe reports what
// <dir>/disk_space says while it exists, and every 100 ms <dir>/state.json is
// rewritten with the window's id, every named item of the window (its place in the window, whether
// it is shown, its text and device id) and the App object's properties and rows, and the same
// items of every other shown window (the About window) with its id and title. A line
// "<action> [<text>]" in <dir>/command is run once as that action of the App object, as the
// window would, for the test's steps whose elements the window does not have.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QAbstractItemModel>
#include <QtCore/QMetaProperty>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <nlohmann/json.hpp>

#include "core/ports/disk.hpp"
#include "probe.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<int64_t> g_offset{0};

// Free space as "<free> <total>" (bytes) in <dir>/disk_space says while that file exists, else the
// volume's own figures.
class FileDiskProbe final : public holvane_core::ports::DiskProbe {
 public:
  FileDiskProbe(std::shared_ptr<const holvane_core::ports::DiskProbe> inner, fs::path dir)
      : inner_(std::move(inner)), dir_(std::move(dir)) {}
  std::optional<holvane_core::ports::DiskSpace> space(const fs::path& folder) const override {
    std::ifstream in(dir_ / "disk_space");
    holvane_core::ports::DiskSpace given;
    if (in >> given.free >> given.total) return given;
    return inner_->space(folder);
  }

 private:
  std::shared_ptr<const holvane_core::ports::DiskProbe> inner_;
  fs::path dir_;
};

class OffsetClock final : public holvane_core::ports::Clock {
 public:
  explicit OffsetClock(std::shared_ptr<const holvane_core::ports::Clock> inner) : inner_(std::move(inner)) {}
  holvane_base::TimePoint now() const override {
    holvane_base::TimePoint t = inner_->now();
    t.secs += g_offset.load();
    return t;
  }
  int32_t utc_offset(holvane_base::TimePoint at) const override { return inner_->utc_offset(at); }

 private:
  std::shared_ptr<const holvane_core::ports::Clock> inner_;
};

json value_of(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Float:
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QUrl: return v.toString().toStdString();
    default: break;
  }
  if (v.canConvert<QString>()) return v.toString().toStdString();
  return nullptr;
}

json rows_of(QAbstractItemModel* model) {
  json rows = json::array();
  const auto roles = model->roleNames();
  for (int r = 0; r < model->rowCount(); ++r) {
    json row = json::object();
    const QModelIndex index = model->index(r, 0);
    for (auto it = roles.begin(); it != roles.end(); ++it) row[it.value().toStdString()] = value_of(model->data(index, it.key()));
    rows.push_back(std::move(row));
  }
  return rows;
}

json properties_of(QObject* object) {
  json out = json::object();
  const QMetaObject* meta = object->metaObject();
  for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
    const QMetaProperty p = meta->property(i);
    const QVariant v = p.read(object);
    if (auto* model = qvariant_cast<QAbstractItemModel*>(v)) {
      out[p.name()] = rows_of(model);
    } else if (json j = value_of(v); !j.is_null()) {
      out[p.name()] = std::move(j);
    }
  }
  return out;
}

void add_items(QQuickItem* item, const std::string& path, bool shown, json& items) {
  shown = shown && item->isVisible() && item->opacity() > 0;
  std::string here = path;
  const QString name = item->objectName();
  if (!name.isEmpty()) {
    here = path.empty() ? name.toStdString() : path + "/" + name.toStdString();
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    json entry{{"name", name.toStdString()}, {"path", here}, {"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()},
               {"shown", shown}, {"enabled", item->isEnabled()}};
    for (const char* prop : {"text", "device_id"}) {
      const QVariant v = item->property(prop);
      if (v.isValid()) entry[prop] = v.toString().toStdString();
    }
    items.push_back(std::move(entry));
  }
  for (QQuickItem* child : item->childItems()) add_items(child, here, shown, items);
}

QObject* app_of(QQuickWindow* window) {
  QQmlEngine* engine = qmlEngine(window);
  const int id = qmlTypeId("Holvane.Ui", 1, 0, "App");
  return engine == nullptr || id < 0 ? nullptr : engine->singletonInstance<QObject*>(id);
}

void run_command(const fs::path& dir, QObject* app) {
  const fs::path file = dir / "command";
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return;
  in.close();
  std::error_code ec;
  fs::remove(file, ec);
  const size_t space = line.find(' ');
  const std::string action = line.substr(0, space);
  if (space == std::string::npos) {
    QMetaObject::invokeMethod(app, action.c_str());
  } else {
    QMetaObject::invokeMethod(app, action.c_str(), Q_ARG(QString, QString::fromStdString(line.substr(space + 1))));
  }
}

void write_state(const fs::path& dir) {
  json state{{"window", 0}, {"items", json::array()}, {"app", json::object()}, {"others", json::array()}};
  bool main_seen = false;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* window = qobject_cast<QQuickWindow*>(w);
    if (window == nullptr || !window->isVisible()) continue;
    // The About window (the one with a version line) is never the main one, whatever the order.
    if (main_seen || window->property("version_text").isValid()) {
      json other{{"window", static_cast<uint64_t>(window->winId())}, {"title", window->title().toStdString()}, {"items", json::array()}};
      add_items(window->contentItem(), "", true, other["items"]);
      state["others"].push_back(std::move(other));
      continue;
    }
    main_seen = true;
    state["window"] = static_cast<uint64_t>(window->winId());
    state["width"] = window->width();
    state["height"] = window->height();
    add_items(window->contentItem(), "", true, state["items"]);
    if (QObject* app = app_of(window)) {
      run_command(dir, app);
      state["app"] = properties_of(app);
    }
  }
  const fs::path temp = dir / "state.json.tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << state.dump();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(temp, dir / "state.json", ec);
}

void read_offset(const fs::path& dir) {
  std::ifstream in(dir / "clock_offset");
  int64_t secs = 0;
  if (in >> secs) g_offset.store(secs);
}

}  // namespace

namespace holvane_e2e {

void probe_setup(holvane_desktop::shell::ShellSetup& setup) {
  const char* dir_text = std::getenv("HOLVANE_E2E_DIR");
  if (dir_text == nullptr || *dir_text == '\0') return;
  const fs::path dir(dir_text);
  setup.archive_mode = holvane_core::archive::ArchiveMode::FiveMinuteSlots;
  setup.clock = std::make_shared<OffsetClock>(setup.clock);
  setup.disk_probe = std::make_shared<FileDiskProbe>(setup.disk_probe, dir);
  read_offset(dir);
  auto* timer = new QTimer(qGuiApp);
  QObject::connect(timer, &QTimer::timeout, [dir] {
    read_offset(dir);
    write_state(dir);
  });
  timer->start(100);
}

}  // namespace holvane_e2e
