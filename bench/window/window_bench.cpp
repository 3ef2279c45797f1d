// bench_window: what the window costs while files arrive. Each program named runs as a user runs
// it, under an X server of its own (Mesa's software OpenGL unless told otherwise) with a private
// session bus and a tray host, in a network namespace of its own, with one phone already paired.
// The phone sends batches of small files (manifest, one PUT each over one kept-alive connection,
// commit) with the window on the devices screen and with the window closed to the tray, the two
// alternating, and the programs alternating too. Printed: the program's CPU per file (all its
// threads) for both, and the ratio with its target: the median of the rounds' ratios, as the two
// batches of one round follow each other while the load of the rest of the machine drifts across
// rounds. Started by bench/window/run; needs root.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/protocol.hpp"
#include "core/registry.hpp"
#include "dbus_fixture.hpp"
#include "e2e/parts.hpp"
#include "netns.hpp"
#include "server/store.hpp"
#include "server/tls_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace dbus = test_support::dbus;
using namespace std::chrono_literals;
using test_support::netns::NetnsThread;
using test_support::netns::ip;

constexpr double kTarget = 1.3;  // CPU per file with the window shown, over closed to the tray
constexpr uint16_t kPort = 48230;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  std::vector<std::pair<std::string, fs::path>> programs;  // label, program
  int files = 5000;
  int rounds = 3;
  size_t size = 4096;
  bool software = false;  // Qt Quick's software renderer instead of OpenGL
  fs::path shots;         // a screenshot before each batch, when set
  fs::path tmp = fs::temp_directory_path();  // holds the data and download folders
  std::map<std::string, std::string> env;  // set for the programs besides their own
  bool threads = false;   // each batch's CPU by thread name too
};

// The name and the user plus system CPU seconds in a /proc stat file (of a process, all its
// threads, or of one thread).
std::pair<std::string, double> read_stat(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoul(field);
  }
  return {text.substr(open + 1, close - open - 1), double(ticks) / double(::sysconf(_SC_CLK_TCK))};
}

double cpu_seconds(pid_t pid) { return read_stat(fmt::format("/proc/{}/stat", pid)).second; }

// CPU seconds of each of `pid`'s threads so far, summed by name (digits at the end dropped, so a
// pool's threads count as one).
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto [name, seconds] = read_stat(task.path() / "stat");
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    out[name] += seconds;
  }
  return out;
}

// The X window titled `title` among the root window's children, and whether it is mapped.
struct XWindow {
  uint32_t id = 0;
  bool mapped = false;
};
XWindow find_window(const std::string& display, std::string_view title) {
  XWindow found;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return found;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
  if (tree != nullptr) {
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found.id == 0; ++i) {
      xcb_get_property_reply_t* name =
          xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
      if (name != nullptr) {
        const std::string_view text(static_cast<const char*>(xcb_get_property_value(name)), xcb_get_property_value_length(name));
        if (text == title) {
          found.id = kids[i];
          xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
          found.mapped = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
          std::free(attrs);
        }
        std::free(name);
      }
    }
    std::free(tree);
  }
  xcb_disconnect(c);
  return found;
}

// One program with its X server, bus, tray host, namespace and paired phone.
class Instance {
 public:
  Instance(std::string label, fs::path program, const Options& options) : label_(std::move(label)), program_(std::move(program)), options_(options) {
    if (ns_.error() != 0) fail(fmt::format("cannot make a network namespace (run as root): {}", std::strerror(ns_.error())));
    if (!ns_.run([] { return ip({"link", "set", "lo", "up"}) == 0; })) fail("cannot bring up the namespace's loopback with ip(8)");
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::create_directories(folder_);
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    // The phone was paired in an earlier run, with its folder chosen; a phone not seen for long
    // expires, so it was paired just now.
    const auto paired_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    holvane_core::registry::RegistrySnapshot snapshot;
    snapshot.devices.push_back({.id = "0123456789abcdef0123456789abcdef", .name = "Bench phone", .model = "Pixel 8", .android_version = "14",
                                .paired_at = static_cast<uint64_t>(paired_at), .fingerprint = holvane_base::hex_lower(cert_.der_sha256), .folder = folder_.string()});
    if (!holvane_server::store::JsonFileStore(data_ / "devices.json").save(snapshot)) fail("cannot store the paired phone");
    if (xvfb_.display().empty()) fail("Xvfb did not start: " + xvfb_.err());
    if (bus_.address().empty()) fail("no private dbus-daemon");
    watcher_ = std::make_unique<dbus::FakeWatcher>(bus_.address(), true, dbus::Answer::Accept);
    program_child_ = launch("program");
    if (!test_support::eventually([&] { return program_child_->err().find("listening for phones") != std::string::npos; }, 60s)) {
      fail(label_ + ": the program did not listen within 60 s: " + program_child_->err().substr(0, 2000));
    }
    if (watcher_->registrations(1).empty()) fail(label_ + ": the program's tray item did not register");
    if (!test_support::eventually([&] { return find_window(xvfb_.display(), "Holvane").mapped; }, 30s)) fail(label_ + ": no window shown");
    // Ready once the folder is measured and a manifest is taken.
    const auto ready = std::chrono::steady_clock::now() + 60s;
    while (!ns_.run([&] { return batch("ready", 1, false).has_value(); })) {
      if (std::chrono::steady_clock::now() > ready) fail(label_ + ": the phone's first manifest was never taken: " + refusal_ + "; the program's log:\n" + program_child_->err().substr(0, 4000));
      std::this_thread::sleep_for(500ms);
    }
  }

  const std::string& label() const { return label_; }

  // With the window shown on the devices screen, or closed to the tray.
  void shown(bool shown) {
    if (find_window(xvfb_.display(), "Holvane").mapped == shown) return;
    if (shown) {
      // A second launch brings the window back, as a user does from the menu.
      auto second = launch("second");
      if (!second->wait(30s)) fail(label_ + ": the second launch did not end");
    } else {
      const XWindow w = find_window(xvfb_.display(), "Holvane");
      if (!e2e::request_close(xvfb_.display(), w.id)) fail(label_ + ": cannot ask the window to close");
    }
    if (!test_support::eventually([&] { return find_window(xvfb_.display(), "Holvane").mapped == shown; }, 30s)) {
      fail(fmt::format("{}: the window is still {}", label_, shown ? "hidden" : "shown"));
    }
    std::this_thread::sleep_for(1s);  // the first frames of a shown window are not the files' cost
  }

  struct Cost {
    double cpu = 0;   // the program's CPU seconds, until a second after the commit (the last views are on screen by then)
    double wall = 0;  // seconds from the manifest to the commit's answer
    std::vector<std::pair<double, std::string>> threads;  // CPU seconds by thread name, most first
  };
  // What the phone's sending `count` files named under `prefix` costs.
  Cost send(const std::string& prefix, int count) {
    if (!options_.shots.empty()) e2e::screenshot(xvfb_.display(), options_.shots / (label_ + "-" + prefix + ".png"));
    const std::map<std::string, double> threads_before = thread_cpu(program_child_->pid());
    const double before = cpu_seconds(program_child_->pid());
    const auto began = std::chrono::steady_clock::now();
    if (!ns_.run([&] { return batch(prefix, count, true).has_value(); })) fail(label_ + ": the batch " + prefix + " failed");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(1s);
    Cost cost{cpu_seconds(program_child_->pid()) - before, wall, {}};
    for (const auto& [name, seconds] : thread_cpu(program_child_->pid())) {
      const auto was = threads_before.find(name);
      cost.threads.emplace_back(seconds - (was != threads_before.end() ? was->second : 0.0), name);
    }
    std::sort(cost.threads.rbegin(), cost.threads.rend());
    return cost;
  }

  ~Instance() {
    if (program_child_) {
      ::kill(program_child_->pid(), SIGTERM);
      program_child_->wait(30s);
    }
  }

 private:
  std::unique_ptr<test_support::ChildProcess> launch(const std::string& name) {
    test_support::ChildEnv env = e2e::desktop_env({.home = home_, .data_home = tmp_.path() / "xdg", .runtime = runtime_,
                                                   .display = xvfb_.display(), .bus = bus_.address()});
    if (options_.software) {
      env["QT_XCB_GL_INTEGRATION"] = "none";
      env["QT_QUICK_BACKEND"] = "software";
    } else {
      env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    }
    for (const auto& [name, value] : options_.env) env[name] = value;
    return ns_.run([&] {
      return std::make_unique<test_support::ChildProcess>(test_support::ChildSpec{
          .argv = {program_.string()}, .env = env, .out = tmp_.path() / (name + ".out"), .err = tmp_.path() / (name + ".err")});
    });
  }

  // One manifest of `count` new files, each PUT, then the commit; on the namespace's thread.
  std::optional<int> batch(const std::string& prefix, int count, bool must) {
    e2e::PhoneConnection c(cert_.cert_pem, cert_.key_pem, "127.0.0.1", kPort);
    if (!c.ok()) {
      if (must) fail(label_ + ": the phone cannot connect");
      refusal_ = "the phone cannot connect";
      return std::nullopt;
    }
    std::string body(options_.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + prefix.size()) & 0xff);
    const auto content = [&](int i) {
      std::string b = body;
      std::snprintf(b.data(), std::min<size_t>(b.size(), 32), "%s/%d", prefix.c_str(), i);
      return b;
    };
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const std::string b = content(i);
      files.push_back({{"path", fmt::format("{}/IMG_{:05}.jpg", prefix, i)},
                       {"size", b.size()},
                       {"mtime", 1'700'000'000},
                       {"sha256", holvane_base::hex_lower(holvane_base::sha256(holvane_base::as_bytes(b)))}});
    }
    const std::string manifest = nlohmann::json{{"files", files}, {"remaining", 0}}.dump();
    const auto ask = [&](const std::string& head, const std::string& payload) -> std::optional<e2e::Reply> {
      // One write: a head and a body in two would wait for a delayed acknowledgement each time.
      if (!c.write(head + fmt::format("Content-Length: {}\r\n\r\n", payload.size()) + payload)) return std::nullopt;
      return c.read_reply();
    };
    auto reply = ask("POST /v1/sync/manifest HTTP/1.1\r\nHost: holvane.local\r\nContent-Type: application/json\r\n", manifest);
    if (!reply || reply->status != 200) {
      refusal_ = fmt::format("the manifest answered {}: {}", reply ? reply->status : 0, reply ? reply->body.substr(0, 300) : "");
      if (must) fail(label_ + ": " + refusal_);
      return std::nullopt;
    }
    const nlohmann::json answer = nlohmann::json::parse(reply->body);
    const std::string session = answer.at("session").get<std::string>();
    if (answer.at("needed").size() != size_t(count)) fail(fmt::format("{}: the manifest asks for {} of {} files", label_, answer.at("needed").size(), count));
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("{}/IMG_{:05}.jpg", prefix, i);
      reply = ask(fmt::format("PUT /v1/sync/files/{}/{}?offset=0 HTTP/1.1\r\nHost: holvane.local\r\n", session, path), content(i));
      if (!reply || reply->status != 204) fail(fmt::format("{}: PUT {} answered {}", label_, path, reply ? reply->status : 0));
    }
    reply = ask("POST /v1/sync/commit HTTP/1.1\r\nHost: holvane.local\r\nContent-Type: application/json\r\n", nlohmann::json{{"session", session}}.dump());
    if (!reply || reply->status != 204) fail(fmt::format("{}: the commit answered {}", label_, reply ? reply->status : 0));
    return count;
  }

  std::string label_;
  fs::path program_;
  const Options& options_;
  test_support::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path runtime_ = tmp_.path() / "runtime";
  fs::path folder_ = home_ / "Phone";
  fs::path data_ = tmp_.path() / "xdg" / "holvane";
  struct Cert {
    Cert() {
      const TestCert made = make_test_cert({.common_name = "Bench phone"});
      cert_pem = made.cert_pem;
      key_pem = made.key_pem;
      const auto digest = holvane_base::sha256(made.der);
      der_sha256.assign(digest.begin(), digest.end());
    }
    std::string cert_pem, key_pem;
    std::vector<uint8_t> der_sha256;
  } cert_;
  NetnsThread ns_;
  e2e::Xvfb xvfb_{tmp_.path()};
  dbus::PrivateBus bus_;
  std::unique_ptr<dbus::FakeWatcher> watcher_;
  std::unique_ptr<test_support::ChildProcess> program_child_;
  std::string refusal_;  // why the last manifest was not taken
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--program") {
      const std::string v = value();
      const size_t eq = v.find('=');
      o.programs.emplace_back(eq == std::string::npos ? v : v.substr(0, eq), eq == std::string::npos ? v : v.substr(eq + 1));
    } else if (a == "--files") {
      o.files = std::stoi(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--size") {
      o.size = std::stoul(value());
    } else if (a == "--software") {
      o.software = true;
    } else if (a == "--screenshots") {
      o.shots = value();
    } else if (a == "--threads") {
      o.threads = true;
    } else if (a == "--tmp") {
      o.tmp = value();
    } else if (a == "--env") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) fail("--env takes NAME=VALUE");
      o.env[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      fail("usage: bench_window --program [LABEL=]PATH [--program ...] [--files N] [--rounds N] [--size BYTES] [--software] [--screenshots DIR] [--tmp DIR] [--threads] [--env NAME=VALUE]");
    }
  }
  if (o.programs.empty()) fail("no --program given");
  if (o.files < 1 || o.rounds < 1 || o.size < 32) fail("--files and --rounds must be at least 1, --size at least 32");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    // The program syncs every file, so the disk under the folders sets how fast files arrive, and
    // so how many files one redraw is spread over: the rate is printed beside each figure.
    ::setenv("TMPDIR", options.tmp.c_str(), 1);
    std::vector<std::unique_ptr<Instance>> instances;
    for (const auto& [label, program] : options.programs) {
      if (::access(program.c_str(), X_OK) != 0) fail("no program at " + program.string());
      instances.push_back(std::make_unique<Instance>(label, program, options));
    }
    std::printf("bench_window: %d files of %zu bytes per batch, %d rounds, %s, folders in %s\n", options.files, options.size, options.rounds,
                options.software ? "Qt Quick's software renderer" : "Mesa's software OpenGL", options.tmp.c_str());
    struct Figures {
      std::map<bool, std::vector<double>> ms_per_file;  // by shown
      std::vector<double> ratios;                        // each round's shown over hidden
    };
    std::map<std::string, Figures> figures;
    for (int round = 0; round < options.rounds; ++round) {
      for (size_t k = 0; k < instances.size(); ++k) {
        Instance& in = *instances[(k + round) % instances.size()];
        Figures& f = figures[in.label()];
        for (int m = 0; m < 2; ++m) {
          const bool shown = (m + round) % 2 == 0;
          in.shown(shown);
          const Instance::Cost cost = in.send(fmt::format("r{}-{}", round, shown ? "shown" : "hidden"), options.files);
          const double per_file = cost.cpu * 1000 / options.files;
          f.ms_per_file[shown].push_back(per_file);
          std::printf("  round %d  %-10s %-7s %8.3f ms CPU per file  (%.0f files/s)\n", round + 1, in.label().c_str(), shown ? "shown" : "hidden",
                      per_file, options.files / cost.wall);
          if (options.threads) {
            std::string line;
            for (size_t t = 0; t < std::min<size_t>(cost.threads.size(), 6); ++t) {
              line += fmt::format("{}{} {:.2f} s", t == 0 ? "" : ", ", cost.threads[t].second, cost.threads[t].first);
            }
            std::printf("      threads: %s\n", line.c_str());
          }
          std::fflush(stdout);
        }
        f.ratios.push_back(f.ms_per_file[true].back() / f.ms_per_file[false].back());
        std::printf("  round %d  %-10s shown/hidden %.2f\n", round + 1, in.label().c_str(), f.ratios.back());
      }
    }
    std::printf("\nmedians of %d rounds\nprogram     shown ms/file  hidden ms/file  shown/hidden  (target <= %.1f)\n", options.rounds, kTarget);
    for (const auto& in : instances) {
      Figures& f = figures[in->label()];
      const double ratio = median(f.ratios);
      std::printf("%-10s  %13.3f  %14.3f  %12.2f  %s\n", in->label().c_str(), median(f.ms_per_file[true]), median(f.ms_per_file[false]), ratio,
                  ratio <= kTarget ? "met" : "NOT met");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_window: %s\n", e.what());
    return 1;
  }
}
