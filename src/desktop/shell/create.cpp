// AppShell's construction: every long-lived part of the process, built in order.
#include <sys/stat.h>

#include <utility>

#include <QtCore/QTimer>
#include <fmt/format.h>

#include "base/log.hpp"
#include "core/i18n/languages.hpp"
#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "desktop/adapters/language_choice.hpp"
#include "desktop/lifecycle/signals.hpp"
#include "desktop/shell/announcement.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/gate_bridge.hpp"
#include "desktop/shell/ui_actions.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/folder.hpp"
#include "server/identity.hpp"
#include "server/index.hpp"
#include "server/listener.hpp"
#include "server/pair_limit.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "server/store.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace i18n = holvane_core::i18n;
namespace server = holvane_server;
namespace language_choice = adapters::language_choice;
using holvane_core::registry::DeviceId;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr server::runtime::Runtime::Sizes kRuntimeSizes{.workers = 2, .short_io = 2, .long_work = 2};

}  // namespace

namespace {

// `system` is the language used when nothing is chosen, and a matching override takes its place;
// `chosen` is the stored choice, empty if there is none.
struct LanguageStart {
  i18n::Lang active = i18n::Lang::En;
  i18n::Lang system = i18n::Lang::En;
  std::optional<i18n::Lang> chosen;
};

// A stored choice comes first, then the override, then the first system language that matches,
// then English. If French is stored and the override matches German, `active` is French, `system`
// is German and the logged source is "chosen".
LanguageStart choose_language(const ShellSetup& setup) {
  LanguageStart out;
  out.chosen = language_choice::load(setup.data_dir);
  std::optional<i18n::Lang> override_lang;
  bool override_unmatched = false;
  // An empty override counts as unset, so it causes no warning; one that is set but matches
  // nothing falls through to the system's list.
  if (setup.language_override && !setup.language_override->empty()) {
    override_lang = i18n::match_tag(*setup.language_override);
    override_unmatched = !override_lang;
  }
  std::optional<i18n::Lang> from_system;
  for (const std::string& candidate : setup.system_languages) {
    // The list is taken in order of preference: the assignment inside the condition keeps the
    // first match and ends the search.
    if ((from_system = i18n::match_tag(candidate))) break;
  }
  std::string_view source = "default";
  if (override_lang) {
    out.system = *override_lang;
    source = "override";
  } else if (from_system) {
    out.system = *from_system;
    source = "system";
  }
  out.active = out.chosen.value_or(out.system);
  if (out.chosen) source = "chosen";
  if (override_unmatched) {
    log::warn(kTarget, "HOLVANE_LANG names no supported language; the system's language is used",
              {{"value", language_choice::debug_value(*setup.language_override)}});
  }
  log::info(kTarget, "the app language", {{"language", i18n::tag(out.active)}, {"source", source}});
  std::string list = "[";
  for (size_t i = 0; i < setup.system_languages.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + language_choice::debug_value(setup.system_languages[i]) + "\"";
  }
  list += "]";
  log::debug(kTarget, "the system's preferred languages", {{"languages", log::DisplayText{list}}});
  return out;
}

// The registry, and whether a stored list was read for it.
struct LoadedDevices {
  holvane_core::registry::DeviceRegistry registry;
  // Tells an empty stored list from no list at all. The first gives true and lets the index
  // clean-up run with nothing to keep; the second gives false and the clean-up is skipped.
  bool stored = false;
};

// A failed read passes its error on, and no stored list gives an empty registry. A snapshot that
// the registry rejects becomes a Damaged error; `path` serves only to name the file there, since
// the reading goes through `store`.
std::expected<LoadedDevices, ports::StoreError> load_devices(const ports::Store& store, const std::filesystem::path& path) {
  auto loaded = store.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return LoadedDevices{};
  auto registry = holvane_core::registry::DeviceRegistry::from_snapshot(std::move(**loaded));
  if (!registry) return std::unexpected(ports::StoreError{ports::StoreError::Damaged{path, registry.error().display()}});
  return LoadedDevices{std::move(*registry), true};
}

}  // namespace

// Each step that fails returns its error at once, and the parts built so far are destroyed in
// reverse order as locals. No AppShell exists by then, so shutdown() does not run; whatever needs
// an explicit close on that path needs a guard of its own, as the index has.
std::expected<AppShell, ShellError> AppShell::create(ShellSetup setup) {
  const std::filesystem::path data_dir = setup.data_dir;

  // 1. Day logs.
  std::optional<adapters::log_files::LogFilesGuard> log_files = std::move(setup.log_files);
  // Comes first so that the log lines of the later steps, starting with the language, can reach
  // the files. A guard handed in by the setup is used as it is, even when `day_logs` is off.
  if (!log_files && setup.day_logs) log_files.emplace(adapters::log_files::attach(data_dir, setup.clock));

  // 2. The UI language.
  const LanguageStart language = choose_language(setup);

  // 3. The TLS identity.
  auto identity = server::identity::TlsIdentity::load_or_create(data_dir);
  if (!identity) return std::unexpected(ShellError{ShellError::Identity{identity.error().display()}});
  const holvane_core::protocol::Fingerprint fingerprint = identity->fingerprint();

  // 4. The paired devices.
  const server::store::JsonFileStore file_store(data_dir / "devices.json");
  std::shared_ptr<const ports::Store> store = setup.store;
  if (!store) store = std::make_shared<const server::store::JsonFileStore>(file_store);
  // The path is that of devices.json even when the setup brings its own store; it only labels a
  // damaged list.
  auto loaded = load_devices(*store, file_store.path());
  if (!loaded) return std::unexpected(ShellError{ShellError::Devices{std::move(loaded.error())}});
  const bool devices_stored = loaded->stored;
  // Refers into `loaded` and is moved into the core in step 19. The list of devices to keep and
  // the gate entries have to be taken from it before then.
  holvane_core::registry::DeviceRegistry& registry = loaded->registry;

  // 5. The file index.
  auto opened = server::index::Index::open(data_dir);
  if (!opened) return std::unexpected(ShellError{ShellError::Index{data_dir / "index.sqlite", opened.error().display()}});
  std::shared_ptr<server::index::Index> index = std::move(*opened);
  // Closes the index on every early return below. Dropping the local pointer would not be enough,
  // because the clean-up closure and the sync state hold the index too. It is declared before the
  // runtime, so on a failure the runtime is destroyed first. Once the state has the index, the
  // pointer here is reset and the destructor does nothing.
  struct CloseIndex {
    std::shared_ptr<server::index::Index> index;
    ~CloseIndex() {
      if (index) index->close();
    }
  } close_index{index};
  if (setup.index_opened) setup.index_opened(index);

  // 6. The listener.
  auto bound = server::listener::bind(setup.listen_address.address(), setup.listen_address.port());
  if (!bound) return std::unexpected(ShellError{ShellError::Listen{std::move(bound.error())}});
  // Read from the bound socket instead of the setup, because a request for port 0 lets the system
  // pick the port and the announcement needs the real one. It is copied now since `*bound` is
  // moved into the server later.
  const boost::asio::ip::tcp::endpoint server_address = bound->local_addr;

  // 7. The runtime.
  auto started_runtime = server::runtime::Runtime::start(kRuntimeSizes);
  if (!started_runtime) return std::unexpected(ShellError{ShellError::Runtime{std::move(started_runtime.error())}});
  std::unique_ptr<server::runtime::Runtime> runtime = std::move(*started_runtime);

  // 8. The shell id.
  const uint64_t shell_id = bridge::next_shell_id();

  // 9. The gate, and the index clean-up of removed devices. Only a list that was read tells
  // which devices were removed: without one, every row stays.
  if (devices_stored) {
    // The ids are copied because the closure runs later on another thread, when the registry may
    // already have moved into the core.
    std::vector<DeviceId> keep;
    for (const auto& d : registry.devices) keep.push_back(d.id);
    runtime->short_io().post([index, keep = std::move(keep)] {
      // A failed clean-up is only logged; it does not stop the start.
      if (auto cleaned = index->retain_devices(keep); !cleaned) {
        const std::string text = cleaned.error().display();
        log::warn(kTarget, "cannot clean the file index of removed devices", {{"error", log::ErrorText{text}}});
      }
    });
  }
  // The bridge and the state share this one map, so what the state's side changes in it is what
  // the bridge sees. The entries are worked out for the current time.
  auto gate = std::make_shared<GateMap>(gate_map(registry.gate_entries(setup.clock->now())));

  // 10. and 11. The desktop name and the server bridge.
  std::shared_ptr<server::gate::PairingGate> bridge_gate =
      std::make_shared<bridge::UiBridge>(holvane_core::protocol::device::desktop_name(setup.host_name), gate, shell_id, runtime->io().get_executor(), setup.waits);
  // Wrapping has to come before steps 13's two uses, so that the router and the server both get
  // the wrapped gate.
  if (setup.wrap_gate) bridge_gate = setup.wrap_gate(std::move(bridge_gate));

  // 12. The sync state, with the mount points earlier runs saw the download folders through, read
  // before the first check of a folder.
  auto sync = server::sync::Shared::make({.data_folder = data_dir,
                                          .program_folder = setup.program_dir,
                                          .index = index,
                                          .disk = setup.disk_probe,
                                          .short_io = runtime->short_io_pool(),
                                          .long_work = runtime->long_work_pool()},
                                         std::make_shared<server::folder::LearnedMounts>(data_dir));

  // 13. The HTTPS server.
  struct stat st {};
  // The device and inode numbers identify the data folder to the router independently of the path
  // used to reach it.
  if (::stat(data_dir.c_str(), &st) != 0) {
    return std::unexpected(ShellError{ShellError::Server{"cannot inspect the data folder: " + holvane_base::IoError::last_os_error().display()}});
  }
  auto tls = identity->server_config();
  if (!tls) return std::unexpected(ShellError{ShellError::Server{"cannot set up TLS: " + tls.error().display()}});
  auto router = server::api::router(server::api::SyncState{.gate = bridge_gate,
                                                           .data_folder = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                                                           .pair_limiter = std::make_shared<server::pair_limit::PairLimiter>(),
                                                           .sync = sync});
  auto served = server::serve::start(runtime->io(), std::move(*bound), server::serve::Parts{*tls, router, bridge_gate, server::admission::Admission::create()});
  if (!served) return std::unexpected(ShellError{ShellError::Server{"cannot use the listening socket: " + served.error().display()}});
  auto server_handle = std::make_unique<server::serve::ServerHandle>(std::move(*served));

  // 14. The second-launch listener.
  if (setup.instance_lock) {
    // The callback holds just the id, so the listener does not keep the shell alive, and it can be
    // set up before the cell exists. The lookup takes place when the posted closure runs.
    const bridge::RemoteShell remote(shell_id);
    setup.instance_lock->serve(*runtime, [remote] { remote.post("a second launch", app::event::ShowWindow{}); });
  }

  // 15. The announcement; the start sends it.
  holvane_core::discovery::ServiceAnnouncement announcement = new_announcement(server_address.port(), fingerprint);

  // 16. The background jobs: their pool, the measurement worker and the archive worker.
  const jobs::PendingJobs pending_jobs;
  // The workers also get only the id, through job_post, which lets them start before there is a
  // state to point to.
  auto workers = jobs::Workers::start(jobs::Workers::Parts{
      .runtime = runtime->io().get_executor(),
      .data_folder = data_dir,
      .program_folder = setup.program_dir,
      .sync = std::make_shared<server::sync::SyncContext>(sync),
      .disk = setup.disk_probe,
      .opener = setup.folder_opener,
      .picker = setup.folder_picker,
      .pending = pending_jobs,
      .post = job_post(shell_id),
      .open_folder_wait = setup.job_timeouts.open_folder,
      .probe_timeout = setup.job_timeouts.probe_disk,
  });
  if (!workers) return std::unexpected(ShellError{ShellError::Runtime{std::move(workers.error())}});

  // 17. The window.
  auto window = setup.make_window ? setup.make_window() : std::unexpected(std::string("no window"));
  if (!window) return std::unexpected(ShellError{ShellError::Window{window.error()}});
  (*window)->set_texts(language.active);

  // 18.
  log::info(kTarget, "listening for phones",
            {{"data_dir", data_dir}, {"fingerprint", holvane_core::protocol::fingerprint_hex(fingerprint)},
             {"address", fmt::format("{}:{}", server_address.address().to_string(), server_address.port())}});

  // 19. The core.
  app::AppCore core = app::AppCore::with_registry(std::move(registry));
  // All three values are passed on, because the active language alone does not show whether it
  // came from a stored choice or from the system.
  core.set_language(language.active);
  core.set_system_language(language.system);
  core.set_chosen_language(language.chosen);
  core.set_archive_mode(setup.archive_mode);
  core.set_can_open_folders(setup.folder_opener != nullptr);

  // 20. The state.
  auto cell = std::make_shared<ShellCell>();
  // The reference stays valid while the fields are filled because the cell lives on the heap;
  // moving the shared_ptr at the end does not move the state.
  ShellState& s = cell->state;
  s.core.emplace(std::move(core));
  s.clock = setup.clock;
  s.network_info = setup.network_info;
  s.discovery = setup.discovery;
  s.announcement.emplace(std::move(announcement));
  s.url_opener = setup.url_opener;
  s.clipboard = setup.clipboard;
  s.store = store;
  s.data_dir = data_dir;
  s.workers = std::move(*workers);
  s.index = index;
  s.sync = sync;
  s.gate = gate;
  s.window = std::move(*window);
  s.server = std::move(server_handle);
  // Only the pointer moves. The runtime object stays where it is, so the server and the workers
  // that were started on it are not disturbed.
  s.runtime = std::move(runtime);
  s.tray = setup.tray;
  s.exit = setup.exit;
  // Moved only after step 14 has called serve() on it through the setup.
  if (setup.instance_lock) s.instance_lock.emplace(std::move(*setup.instance_lock));
  s.log_files = std::move(log_files);
  s.pending_jobs = pending_jobs;
  s.server_address = server_address;
  s.shell_id = shell_id;
  s.fingerprint = fingerprint;
  s.language = language.active;
  s.observer = setup.observer;
  s.watch_signals = setup.watch_signals;
  close_index.index.reset();  // the state owns it now

  // The pace is part of the state that the cell holds, so a strong pointer in its callback would
  // form a cycle and the cell would never be freed.
  s.pace.on_due([weak = std::weak_ptr<ShellCell>(cell)] {
    if (std::shared_ptr<ShellCell> held = weak.lock()) AppShell::show_kept_view(held);
  });
  // From here on posted events find the shell. The fields above are set first, so a dispatch meets
  // a filled state. The table takes a weak pointer and does not prolong the cell's life.
  bridge::register_shell(shell_id, cell);
  s.actions = std::make_shared<UiActions>(cell);
  s.window->connect(s.actions);
  return AppShell(std::move(cell));
}

AppShell::AppShell(std::shared_ptr<ShellCell> cell) : cell_(std::move(cell)) {}

// Leaves `other` without a cell, which is the mark the destructor checks. When create() returns,
// the temporary is moved into the expected and then destroyed; without the empty cell it would
// shut down the shell just built.
AppShell::AppShell(AppShell&& other) noexcept : cell_(std::move(other.cell_)), watch_(std::move(other.watch_)) {}

AppShell::~AppShell() {
  if (cell_) shutdown();
}

}  // namespace holvane_desktop::shell
