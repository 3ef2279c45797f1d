// holvane-harness: the server, the core and the storage of a data folder run without a window,
// driven by JSON command lines on stdin and reporting what a window would show as JSON lines on
// stdout. Exit statuses: 0 after an ordered shutdown, 1 start-up failure, 2 usage error, 101 panic.
#include <signal.h>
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

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "core/app/app_core.hpp"
#include "core/protocol.hpp"
#include "driver.hpp"
#include "harness_gate.hpp"
#include "input_watch.hpp"
#include "output.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/identity.hpp"
#include "server/index.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "server/store.hpp"
#include "support.hpp"
#include "ui_loop.hpp"

namespace holvane_harness {
namespace {

namespace fs = std::filesystem;
namespace log = holvane_base::log;
namespace server = holvane_server;

constexpr std::string_view kTarget = "holvane_harness";
constexpr server::runtime::Runtime::Sizes kRuntimeSizes{.workers = 2, .short_io = 2, .long_work = 2};
constexpr std::chrono::milliseconds kTickPeriod{1000};

struct Options {
  fs::path data_dir;
  std::optional<uint16_t> port;
  std::optional<uint64_t> free_bytes;
  holvane_core::archive::ArchiveMode archive_mode = holvane_core::archive::ArchiveMode::Off;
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
    } else {
      return std::unexpected(fmt::format("unexpected argument {}", holvane_base::utf8::from_lossy(arg)));
    }
  }
  if (!have_dir) return std::unexpected("--data-dir DIR is required");
  return options;
}

// The data folder, created with mode 0700 when it is missing (its parents as usual).
std::expected<void, std::string> prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create the data folder: {}", holvane_base::IoError::last_os_error().display()));
  }
  if (!fs::is_directory(dir, ec)) return std::unexpected("the data folder is not a folder");
  return {};
}

std::expected<server::folder::FolderIdentity, std::string> data_folder_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot examine the data folder: {}", holvane_base::IoError::last_os_error().display()));
  }
  return server::folder::FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::expected<holvane_core::registry::DeviceRegistry, std::string> load_devices(const server::store::JsonFileStore& store) {
  auto loaded = store.load();
  if (!loaded) return std::unexpected("cannot load the paired devices: " + loaded.error().display());
  if (!*loaded) return holvane_core::registry::DeviceRegistry{};
  auto registry = holvane_core::registry::DeviceRegistry::from_snapshot(std::move(**loaded));
  if (!registry) {
    const holvane_core::ports::StoreError damaged{holvane_core::ports::StoreError::Damaged{store.path(), registry.error().display()}};
    return std::unexpected("cannot load the paired devices: " + damaged.display());
  }
  return std::move(*registry);
}

int fail(std::string_view text) {
  const std::string line = fmt::format("holvane-harness: {}\n", text);
  std::fputs(line.c_str(), stderr);
  return 1;
}

int run(const Options& options, const sigset_t& signals) {
  if (auto prepared = prepare_data_dir(options.data_dir); !prepared) return fail(prepared.error());
  const fs::path& dir = options.data_dir;
  auto folder_id = data_folder_id(dir);
  if (!folder_id) return fail(folder_id.error());

  auto identity = server::identity::TlsIdentity::load_or_create(dir);
  if (!identity) return fail("cannot prepare the server identity: " + identity.error().display());
  auto tls = identity->server_config();
  if (!tls) return fail("cannot configure TLS: " + tls.error().display());

  // Tests reach the harness on loopback only.
  auto bound = server::listener::bind(boost::asio::ip::address_v4::loopback(), options.port.value_or(server::listener::kPreferredPort));
  if (!bound) return fail("cannot listen: " + bound.error().display());
  const uint16_t port = bound->local_addr.port();

  auto store = std::make_shared<const server::store::JsonFileStore>(dir / "devices.json");
  auto registry = load_devices(*store);
  if (!registry) return fail(registry.error());

  auto index = server::index::Index::open(dir);
  if (!index) return fail(fmt::format("cannot open the file index {}: {}", (dir / "index.sqlite").native(), index.error().display()));

  auto started_runtime = server::runtime::Runtime::start(kRuntimeSizes);
  if (!started_runtime) {
    (*index)->close();
    return fail("cannot start the background runtime: " + started_runtime.error().display());
  }
  std::unique_ptr<server::runtime::Runtime> runtime = std::move(*started_runtime);

  std::vector<holvane_core::registry::DeviceId> keep;
  for (const auto& d : registry->devices) keep.push_back(d.id);
  runtime->short_io().post([index = *index, keep = std::move(keep)] {
    if (auto cleaned = index->retain_devices(keep); !cleaned) {
      const std::string text = cleaned.error().display();
      log::warn(kTarget, "cannot clean the file index of removed devices", {{"error", log::ErrorText{text}}});
    }
  });

  auto loop = std::make_shared<UiLoop>();
  auto disk = std::make_shared<HarnessDisk>();
  disk->set_free_bytes(options.free_bytes);

  auto shared = server::sync::Shared::make({.data_folder = dir,
                                            .program_folder = std::nullopt,
                                            .index = *index,
                                            .disk = disk,
                                            .short_io = runtime->short_io_pool(),
                                            .long_work = runtime->long_work_pool()});
  auto sync = std::make_shared<server::sync::SyncContext>(shared);

  bool quit_by_command = false;
  std::unique_ptr<Driver> driver;
  auto gate = std::make_shared<HarnessGate>(
      loop, runtime->io().get_executor(), [&driver](app::Event event) { driver->handle(std::move(event)); }, host_name());

  app::AppCore core = app::AppCore::with_registry(std::move(*registry));
  core.set_can_open_folders(false);
  core.set_archive_mode(options.archive_mode);
  driver = std::make_unique<Driver>(std::move(core),
                                    DriverParts{loop, gate, disk, runtime->short_io_pool(), runtime->long_work_pool(), store, sync},
                                    [&](bool by_command) {
                                      quit_by_command = quit_by_command || by_command;
                                      loop->stop();
                                    });

  // Lines and signals that come before the loop runs wait in its queue.
  auto watch = InputWatch::start(
      signals, InputHandlers{
                   .line = [loop, &driver](std::optional<std::string> line) {
                     loop->post([&driver, line = std::move(line)] {
                       if (line) {
                         if (line->find_first_not_of(" \t") != std::string::npos) driver->command(*line);
                       } else {
                         print_error("", "line too long");
                       }
                     });
                   },
                   .end = [loop] { loop->post([loop] { loop->stop(); }); },
                   .signal = [loop] { loop->stop(); },
               });
  if (!watch) {
    (*index)->close();
    return fail("cannot watch stdin and the termination signals");
  }

  const holvane_base::TimePoint now = wall_now();
  std::vector<app::Effect> first = driver->start(app::event::Started{
      .network = {.name = std::nullopt, .ipv4 = holvane_core::ports::Ipv4{127, 0, 0, 1}},
      .now = now,
      .own_fingerprint = identity->fingerprint(),
      .utc_offset_minutes = utc_offset_minutes(now),
      .port = port,
      .token = fresh_token(),
  });

  auto router = server::api::router(server::api::SyncState{.gate = gate, .data_folder = *folder_id, .pair_limiter = nullptr, .sync = shared});
  auto served = server::serve::start(runtime->io(), std::move(*bound),
                                     server::serve::Parts{*tls, router, gate, server::admission::Admission::create()});
  if (!served) {
    driver->shutdown();
    (*index)->close();
    runtime->shutdown_background();
    watch.reset();
    return fail("cannot start the server: " + served.error().display());
  }
  std::optional<server::serve::ServerHandle> handle(std::move(*served));

  print_line(Line{{"event", "listening"}, {"port", port}, {"fingerprint", holvane_core::protocol::fingerprint_hex(identity->fingerprint())}});
  driver->carry_out(std::move(first));

  loop->run(kTickPeriod, [&driver] { driver->tick(); });

  // The ordered shutdown: no new connections, the core's last save, the index, the runtime's
  // threads, then the input thread.
  handle->abort();
  handle.reset();
  driver->shutdown();
  (*index)->close();
  runtime->shutdown_background();
  if (quit_by_command) print_ok("quit");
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
    std::fprintf(stderr, "holvane-harness: %s\nusage: holvane-harness --data-dir DIR [--port N] [--free-bytes N] [--archive off|months|slots]\n", options.error().c_str());
    return 2;
  }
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
