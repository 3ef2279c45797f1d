// holvane-harness: the desktop shell run headless on a data folder, with test ports in place of
// the window, the tray, the clipboard, the announcement and the folder dialog; driven by JSON
// command lines on stdin through the shell's own UI actions and reporting what a window would show
// as JSON lines on stdout. Exit statuses: 0 after an ordered shutdown, 1 start-up failure, 2 usage
// error, 101 panic.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QCoreApplication>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "core/protocol.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/paths.hpp"
#include "desktop/shell.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/ui_actions.hpp"
#include "headless.hpp"
#include "index_rows.hpp"
#include "input_watch.hpp"
#include "output.hpp"
#include "printing_gate.hpp"
#include "server/folder.hpp"
#include "server/index.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "support.hpp"

namespace holvane_harness {
namespace {

namespace fs = std::filesystem;
namespace log = holvane_base::log;
namespace server = holvane_server;
namespace shell = holvane_desktop::shell;
namespace app = holvane_core::app;
namespace ports = holvane_core::ports;


struct Options {
  fs::path data_dir;
  std::optional<uint16_t> port;
  std::optional<uint64_t> free_bytes;
  holvane_core::archive::ArchiveMode archive_mode = holvane_core::archive::ArchiveMode::Off;
  // The harness kills itself once a device list naming this download folder is saved.
  std::optional<fs::path> stop_once_saved;
  // udev's UUID links are read from this folder in place of /dev/disk/by-uuid.
  std::optional<fs::path> uuid_links;
};

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<Options, std::string> parse_args(int argc, char** argv) {
  Options options;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--data-dir") {
      if (value.empty()) return std::unexpected("--data-dir needs a folder");
      options.data_dir = fs::path(value);
      have_dir = true;
    } else if (arg == "--port") {
      options.port = parse_number<uint16_t>(value);
      if (!options.port) return std::unexpected("--port needs a number from 0 to 65535");
    } else if (arg == "--free-bytes") {
      options.free_bytes = parse_number<uint64_t>(value);
      if (!options.free_bytes) return std::unexpected("--free-bytes needs a whole number of bytes");
    } else if (arg == "--archive") {
      // off: no archive runs; months: as the program; slots: a period closes every five minutes.
      if (value == "off") {
        options.archive_mode = holvane_core::archive::ArchiveMode::Off;
      } else if (value == "months") {
        options.archive_mode = holvane_core::archive::ArchiveMode::Months;
      } else if (value == "slots") {
        options.archive_mode = holvane_core::archive::ArchiveMode::FiveMinuteSlots;
      } else {
        return std::unexpected("--archive needs off, months or slots");
      }
    } else if (arg == "--stop-once-saved") {
      if (value.empty()) return std::unexpected("--stop-once-saved needs a folder");
      options.stop_once_saved = fs::path(value);
    } else if (arg == "--uuid-links") {
      if (value.empty()) return std::unexpected("--uuid-links needs a folder");
      options.uuid_links = fs::path(value);
    } else {
      return std::unexpected(fmt::format("unexpected argument {}", holvane_base::utf8::from_lossy(arg)));
    }
  }
  if (!have_dir) return std::unexpected("--data-dir DIR is required");
  return options;
}

// The data folder, made ready as the program makes its own: each missing level created with mode
// 0700 and flushed into its holder, the levels that were there flushed too, made private; named
// without links from here on.
std::expected<fs::path, std::string> prepare_data_dir(const fs::path& dir) {
  auto secured = holvane_desktop::adapters::paths::secure_data_dir(dir);
  if (!secured) return std::unexpected(fmt::format("cannot create the data folder: {}", secured.error().display()));
  return std::move(*secured);
}

int fail(std::string_view text) {
  const std::string line = fmt::format("holvane-harness: {}\n", text);
  std::fputs(line.c_str(), stderr);
  return 1;
}

// The UI thread's side of the harness: the ports it steers and the commands.
class Harness {
 public:
  explicit Harness(const Options& options) {
    disk->set_free_bytes(options.free_bytes);
  }

  shell::ShellSetup setup(const Options& options) {
    shell::ShellSetup s;
    s.host_name = holvane_desktop::shell::host_name();
    s.data_dir = options.data_dir;
    s.clock = std::make_shared<holvane_desktop::adapters::clock::SystemClock>();
    s.network_info = std::make_shared<FixedNetwork>();
    s.url_opener = std::make_shared<NoBrowser>();
    s.clipboard = std::make_shared<MemoryClipboard>();
    s.folder_picker = picker;
    s.disk_probe = disk;
    s.tray = tray;
    s.exit = std::make_shared<LoopExit>();
    s.make_window = [view = view]() -> std::expected<std::shared_ptr<shell::Window>, std::string> { return view; };
    if (options.stop_once_saved) s.store = std::make_shared<StoppingStore>(options.data_dir / "devices.json", options.stop_once_saved);
    // Tests reach the harness on loopback only.
    s.listen_address = {boost::asio::ip::address_v4::loopback(), options.port.value_or(server::listener::kPreferredPort)};
    s.archive_mode = options.archive_mode;
    s.day_logs = false;
    s.watch_signals = false;
    s.wrap_gate = printing_gate;
    s.observer = view;
    s.index_opened = [this](std::shared_ptr<holvane_server::index::Index> opened) { index = std::move(opened); };
    return s;
  }

  void command(std::string_view line);

  std::shared_ptr<HarnessDisk> disk = std::make_shared<HarnessDisk>();
  std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
  std::shared_ptr<HeadlessTray> tray = std::make_shared<HeadlessTray>();
  std::shared_ptr<HarnessView> view = std::make_shared<HarnessView>();
  std::shared_ptr<const shell::UiActions> actions;
  std::shared_ptr<holvane_server::index::Index> index;
  uint64_t shell_id = 0;
  bool quit_by_command = false;

 private:
  void free_bytes(const nlohmann::json& command);
  void set_folder(const nlohmann::json& command);
  void remove(const nlohmann::json& command);
  void sql(const nlohmann::json& command);
  void quit();
};

std::optional<holvane_core::registry::DeviceId> device_id_of(const nlohmann::json& command) {
  const auto it = command.find("device_id");
  if (it == command.end() || !it->is_string()) return std::nullopt;
  return holvane_core::registry::DeviceId::parse(it->get_ref<const std::string&>());
}

void Harness::command(std::string_view line) {
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    print_error("", "bad JSON");
    return;
  }
  const auto cmd = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  if (!parsed.is_object() || cmd == parsed.end() || !cmd->is_string()) {
    print_error("", "a command needs a \"cmd\" text");
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "quit") {
    quit();
  } else if (name == "renew") {
    actions->renew_now();
    print_ok(name);
  } else if (name == "allow") {
    actions->allow_pair();
    print_ok(name);
  } else if (name == "deny") {
    actions->deny_pair();
    print_ok(name);
  } else if (name == "free_bytes") {
    free_bytes(parsed);
  } else if (name == "set_folder") {
    set_folder(parsed);
  } else if (name == "remove") {
    remove(parsed);
  } else if (name == "sql") {
    sql(parsed);
  } else {
    print_error(name, "unknown command");
  }
}

// As the tray's Quit item; before the tray is installed, its event is posted the same way.
void Harness::quit() {
  quit_by_command = true;
  if (auto events = tray->events()) {
    events->action(ports::TrayAction::Quit);
  } else {
    shell::bridge::RemoteShell(shell_id).post("a tray menu choice", app::event::TrayChoice{ports::TrayAction::Quit});
  }
}

// The "check again" button with the figure set; done once every probe it started has answered.
void Harness::free_bytes(const nlohmann::json& command) {
  const auto n = command.find("n");
  if (n == command.end() || !n->is_number_unsigned()) {
    print_error("free_bytes", "n must be a whole number of bytes");
    return;
  }
  disk->set_free_bytes(n->get<uint64_t>());
  view->collect_probes();
  actions->check_disk_again();
  std::set<uint64_t> waiting = view->collected_probes();
  if (waiting.empty()) {
    print_ok("free_bytes");
  } else {
    view->wait_for_probes(std::move(waiting));
  }
}

// The device's "choose folder" button with the dialog primed to answer `folder`; done once the
// chosen folder has been checked and handed to the core.
void Harness::set_folder(const nlohmann::json& command) {
  const auto id = device_id_of(command);
  const auto folder = command.find("folder");
  if (!id || folder == command.end() || !folder->is_string()) {
    print_error("set_folder", "set_folder needs a device_id and a folder");
    return;
  }
  picker->prime(std::filesystem::path(folder->get_ref<const std::string&>()));
  view->expect_folder(*id);
  actions->choose_folder(id->str());
  if (!view->dialog_opened()) {
    picker->withdraw_last();
    view->drop_folder_wait(*id);
    print_error("set_folder", "no folder dialog opened for the device");
  }
}

// As the user would: the devices list, the device's remove button, then the confirmation.
void Harness::remove(const nlohmann::json& command) {
  const auto id = device_id_of(command);
  if (!id) {
    print_error("remove", "remove needs a device_id");
    return;
  }
  actions->back_to_devices();
  actions->ask_remove(id->str());
  actions->confirm_remove();
  print_ok("remove");
}

// The rows of SQL run on the file index's own connection, as the sqlite3 tool prints them: columns
// joined by "|", a line a row, NULL as nothing. While the index is open it alone holds its
// database file, so the tests read it through this.
void Harness::sql(const nlohmann::json& command) {
  const auto text = command.find("text");
  if (text == command.end() || !text->is_string()) {
    print_error("sql", "sql needs a text");
    return;
  }
  if (!index) {
    print_error("sql", "the file index is not open");
    return;
  }
  auto rows = holvane_test::index_rows(*index, text->get_ref<const std::string&>());
  if (!rows) {
    print_error("sql", rows.error().display());
    return;
  }
  print_line(Line{{"event", "rows"}, {"text", *rows}});
}

int run(Options options, const sigset_t& signals) {
  auto prepared = prepare_data_dir(options.data_dir);
  if (!prepared) return fail(prepared.error());
  options.data_dir = std::move(*prepared);

  int argc = 1;
  char arg0[] = "holvane-harness";
  char* argv[] = {arg0, nullptr};
  QCoreApplication qt(argc, argv);
  shell::bridge::open_event_loop();

  Harness harness(options);
  auto created = shell::AppShell::create(harness.setup(options));
  if (!created) {
    shell::bridge::end_event_loop();
    return fail(created.error().display());
  }
  std::optional<shell::AppShell> app_shell(std::move(*created));
  harness.actions = app_shell->actions();
  harness.shell_id = app_shell->shell_id();

  // Lines and signals that come before the loop runs wait in its queue.
  Harness* h = &harness;
  const shell::bridge::RemoteShell remote(harness.shell_id);
  auto watch = InputWatch::start(
      signals, InputHandlers{
                   .line = [h](std::optional<std::string> line) {
                     shell::bridge::post_closure([h, line = std::move(line)] {
                       shell::bridge::guarded("a command line", [&] {
                         if (!line) {
                           print_error("", "line too long");
                         } else if (line->find_first_not_of(" \t") != std::string::npos) {
                           h->command(*line);
                         }
                       });
                     });
                   },
                   .end = [] { shell::bridge::post_closure([] { QCoreApplication::exit(0); }); },
                   .signal = [remote] { remote.post("a termination signal", app::event::TerminationSignal{}); },
               });
  if (!watch) {
    shell::bridge::end_event_loop();
    app_shell.reset();
    return fail("cannot watch stdin and the termination signals");
  }

  print_line(Line{{"event", "listening"},
                  {"port", app_shell->server_address().port()},
                  {"fingerprint", holvane_core::protocol::fingerprint_hex(app_shell->fingerprint())}});
  if (auto started = app_shell->start(); started) QCoreApplication::exec();

  // Posts from now on are refused; then the ordered shutdown of the shell, then the input thread.
  shell::bridge::end_event_loop();
  app_shell.reset();
  if (harness.quit_by_command) print_ok("quit");
  watch.reset();
  return 0;
}

}  // namespace
}  // namespace holvane_harness

int main(int argc, char** argv) {
  // Before any thread starts, so that only the input thread ever takes these signals.
  const sigset_t signals = holvane_harness::block_termination_signals();
  ::signal(SIGPIPE, SIG_IGN);
  holvane_harness::install_logging();

  auto options = holvane_harness::parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "holvane-harness: %s\nusage: holvane-harness --data-dir DIR [--port N] [--free-bytes N] [--archive off|months|slots] [--stop-once-saved FOLDER] [--uuid-links FOLDER]\n", options.error().c_str());
    return 2;
  }
  if (options->uuid_links) holvane_server::folder::set_volume_sources_for_tests({.uuid_links = *options->uuid_links});
  int status = 101;
  try {
    status = holvane_harness::run(*options, signals);
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A pool job that outlived its bound still runs: the process ends without static destructors.
  if (holvane_server::runtime::stragglers() > 0) ::_exit(status);
  return status;
}
