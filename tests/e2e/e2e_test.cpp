// The whole product as a user meets it: the program (its test build, with the probe that reports
// what the window shows) under Xvfb with a private session bus, a tray watcher and host and a
// file-chooser portal played by the test, and a test phone. The program and the phone each run in
// a network namespace of the test's own, joined by a veth pair with link-local addresses; the X
// server and the bus are reached through their socket files. Screenshots of every step are saved
// as e2e-<step>.png in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "core/protocol.hpp"
#include "core/protocol/pairing.hpp"
#include "dbus_fixture.hpp"
#include "desktop/shell/announcement.hpp"
#include "e2e/parts.hpp"
#include "netns.hpp"
#include "server/tls_fixture.hpp"

namespace {

using namespace e2e;
using namespace test_support::netns;
namespace dbus = test_support::dbus;

fs::path build_dir() {
  const char* dir = std::getenv("HOLVANE_BUILD_DIR");
  return fs::path(dir != nullptr ? dir : "build");
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(holvane_base::sha256(holvane_base::as_bytes(data))); }

// The phone's path in a URL: unreserved bytes and "/" as they are, every other byte %XX.
std::string url_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string request(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: holvane\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string query_value(const std::string& payload, const std::string& key) {
  const std::regex re("[?&]" + key + "=([^&]*)");
  std::smatch m;
  return std::regex_search(payload, m, re) ? m[1].str() : "";
}

struct PhoneFile {
  std::string path;
  std::string content;
  int64_t mtime = 0;
};

// 200 files, about 4 MiB: nested folders, one name outside ASCII, one already in the download
// folder, one whose path on the computer is too long, and one of 1 MiB to be cut and resumed.
std::vector<PhoneFile> phone_files() {
  std::vector<PhoneFile> files;
  std::mt19937 random(28);
  const int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 3 * 86400;
  const auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  files.push_back({"DCIM/Camera/VID_0001.mp4", bytes(1 << 20), mtime});
  files.push_back({"DCIM/Camera/Ünïcödé фото 日本.jpg", bytes(20000), mtime});
  files.push_back({"Download/already here.pdf", bytes(30000), mtime});
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += std::string(249, static_cast<char>('a' + i)) + "/";
  // 4073 bytes on the phone; its partial file in any download folder reaches 4096.
  files.push_back({deep + "too_long_" + std::string(60, 'z') + ".jpg", bytes(1000), mtime});
  for (int i = 0; files.size() < 200; ++i) {
    const std::string folder = i % 3 == 0 ? "DCIM/Camera" : i % 3 == 1 ? "Pictures/Trips/2025/Alps" : "Documents/Scans";
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
    files.push_back({folder + name, bytes(8000 + static_cast<size_t>(random() % 16000)), mtime - i});
  }
  return files;
}

std::string manifest(const std::vector<PhoneFile>& files) {
  json list = json::array();
  for (const PhoneFile& f : files) list.push_back({{"path", f.path}, {"size", f.content.size()}, {"mtime", f.mtime}, {"sha256", sha256_hex(f.content)}});
  return json{{"files", list}}.dump();
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Every regular file under `dir`, by its path relative to it. The program may rename or remove
// files meanwhile (an archive's temporary file), so nothing here looks at a file again.
std::map<std::string, fs::path> files_under(const fs::path& dir) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out[it->path().lexically_relative(dir).string()] = it->path();
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/zbarimg", "/usr/bin/unzip", "/usr/bin/dbus-daemon"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_TRUE(fs::exists(build_dir() / "holvane-e2e")) << "the program's test build holvane-e2e is not built";
    program_ns_ = std::make_unique<NetnsThread>();
    phone_ns_ = std::make_unique<NetnsThread>();
    if (program_ns_->error() != 0 || phone_ns_->error() != 0) {
      GTEST_SKIP() << "cannot make network namespaces (needs root or CAP_SYS_ADMIN): " << std::strerror(program_ns_->error());
    }
    const std::string phone_tid = std::to_string(phone_ns_->tid());
    ASSERT_TRUE(program_ns_->run([&] {
      return ip({"link", "set", "lo", "up"}) == 0 && ip({"link", "add", "hv0", "type", "veth", "peer", "name", "hv1", "netns", phone_tid}) == 0 &&
             ip({"addr", "add", "169.254.28.1/24", "dev", "hv0"}) == 0 && ip({"link", "set", "hv0", "up"}) == 0 &&
             ip({"route", "add", "default", "via", "169.254.28.2", "dev", "hv0"}) == 0;
    })) << "the program's side of the veth pair could not be made with ip(8)";
    ASSERT_TRUE(phone_ns_->run([&] {
      return ip({"link", "set", "lo", "up"}) == 0 && ip({"addr", "add", "169.254.28.2/24", "dev", "hv1"}) == 0 &&
             ip({"link", "set", "hv1", "up"}) == 0;
    })) << "the phone's side of the veth pair could not be made with ip(8)";

    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::create_directories(probe_dir_);
    fs::create_directories(folder_);
    for (const auto& entry : fs::directory_iterator(build_dir())) {
      if (entry.path().filename().string().starts_with("e2e-") && entry.path().extension() == ".png") fs::remove(entry.path());
    }
    xvfb_ = std::make_unique<Xvfb>(tmp_.path());
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not report a display: " << xvfb_->err();
    bus_ = std::make_unique<dbus::PrivateBus>();
    ASSERT_FALSE(bus_->address().empty()) << "no private dbus-daemon";
    watcher_ = std::make_unique<dbus::FakeWatcher>(bus_->address(), true, dbus::Answer::Accept);
    portal_ = std::make_unique<Portal>(bus_->address(), folder_);
  }

  Env program_env() const {
    Env env = desktop_env({.home = home_, .data_home = tmp_.path() / "xdg", .runtime = runtime_,
                           .display = xvfb_->display(), .bus = bus_->address()});
    env["HOLVANE_E2E_DIR"] = probe_dir_.string();
    // Qt's xcb platform hands libxcb's unterminated strings to strndup, which strict string checks
    // read past; the clipboard tests turn them off for the same reason.
    if (env.contains("ASAN_OPTIONS")) env["ASAN_OPTIONS"] += ":strict_string_checks=0";
    // Qt Quick's software renderer, without GL: Xvfb has no GPU, and Mesa's GL drivers, unloaded at
    // exit, leave allocations that LeakSanitizer reports without a module to suppress them by.
    env["QT_XCB_GL_INTEGRATION"] = "none";
    env["QT_QUICK_BACKEND"] = "software";
    return env;
  }

  // The program with its environment and `extra` besides.
  std::unique_ptr<Child> start_program(const Env& extra = {}) {
    const int run = runs_++;
    Env env = program_env();
    for (const auto& [name, value] : extra) env[name] = value;
    return program_ns_->run([&] {
      return std::make_unique<Child>(std::vector<std::string>{(build_dir() / "holvane-e2e").string()}, env,
                                     tmp_.path() / ("program" + std::to_string(run) + ".out"),
                                     tmp_.path() / ("program" + std::to_string(run) + ".err"));
    });
  }

  Env x_env() const {
    Env env = base_env();
    env["DISPLAY"] = xvfb_->display();
    return env;
  }

  void shot(const std::string& step) {
    const fs::path file = build_dir() / ("e2e-" + step + ".png");
    std::this_thread::sleep_for(700ms);  // the window paints what the probe already reports
    EXPECT_TRUE(screenshot(xvfb_->display(), file)) << "no screenshot " << file;
    last_shot_ = file;
  }

  // The pairing payload read back with zbarimg from a screenshot saved as `step`; "" when none was
  // read. The store card's code is on the screen too: the line with the pairing payload is taken.
  std::string read_pairing_payload(const std::string& step) {
    shot(step);
    const auto [status, out] = run_tool({"zbarimg", "--raw", "-q", last_shot_.string()}, base_env(), tmp_.path());
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (status == 0 && line.starts_with("holvane://pair/v1?")) return line;
    }
    return "";
  }

  // Clicks the middle of the item through the X server, as a person would; in the main window
  // unless another window is named.
  bool click(const Item& item, uint64_t window = 0) {
    if (window == 0) window = probe_.window();
    if (window == 0) return false;
    const auto [status, out] =
        run_tool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(int(item.x + item.w / 2)),
                  std::to_string(int(item.y + item.h / 2)), "click", "1"},
                 x_env(), tmp_.path());
    EXPECT_EQ(status, 0) << out;
    return status == 0;
  }

  bool type(const std::string& text) {
    const auto [status, out] = run_tool({"xdotool", "type", "--delay", "20", text}, x_env(), tmp_.path());
    return status == 0;
  }
  bool key(const std::string& name) {
    const auto [status, out] = run_tool({"xdotool", "key", name}, x_env(), tmp_.path());
    return status == 0;
  }

  // Runs `f` on the phone's namespace thread.
  template <typename F>
  auto phone(F f) {
    return phone_ns_->run(std::move(f));
  }

  std::optional<Reply> ask(const std::string& req) {
    return phone([&]() -> std::optional<Reply> {
      PhoneConnection c(cert_.cert_pem, cert_.key_pem, address_, port_);
      if (!c.ok() || !c.write(req)) return std::nullopt;
      return c.read_reply();
    });
  }

  test_support::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path runtime_ = tmp_.path() / "runtime";
  fs::path probe_dir_ = tmp_.path() / "probe";
  fs::path folder_ = home_ / "Received_from_the_test_phone";
  fs::path data_ = tmp_.path() / "xdg" / "holvane";
  Probe probe_{probe_dir_};
  std::unique_ptr<NetnsThread> program_ns_;
  std::unique_ptr<NetnsThread> phone_ns_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<dbus::PrivateBus> bus_;
  std::unique_ptr<dbus::FakeWatcher> watcher_;
  std::unique_ptr<Portal> portal_;
  TestCert cert_ = make_test_cert({.common_name = "Test phone"});
  std::string address_;
  uint16_t port_ = 0;
  fs::path last_shot_;
  int runs_ = 0;
};

TEST_F(EndToEnd, PairSyncArchiveLanguageQuitAndRestart) {
  auto program = start_program();
  ASSERT_TRUE(program->started());
  const auto app_is = [&](const char* key, const json& value) { return probe_.app().value(key, json()) == value; };

  // 1. The pairing screen; its QR code read back from the screen.
  ASSERT_TRUE(probe_.wait([&] { return probe_.window() != 0 && app_is("screen", "pairing") && probe_.item("pairing_qr"); }, 40s))
      << "no pairing screen; stderr:\n" << program->err();
  std::string payload;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        payload = read_pairing_payload("1-pairing");
        return !payload.empty();
      },
      20s))
      << "zbarimg read no payload";
  EXPECT_EQ(query_value(payload, "h"), "169.254.28.1") << payload;
  const std::string token = query_value(payload, "t");
  const auto fingerprint = holvane_base::base64url_decode(query_value(payload, "f"));
  ASSERT_TRUE(fingerprint && fingerprint->size() == 32) << payload;

  // 2. Discovery in the phone's namespace: the announcement whose tag only this computer's key makes.
  const auto found = phone([&]() -> std::optional<std::pair<std::string, uint16_t>> {
    Peer peer(Peer::open_socket("hv1"));
    std::optional<std::pair<std::string, uint16_t>> result;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      peer.query("_holvane._tcp.local.", type_ptr);
      peer.wait_for(
          [&](std::span<const DnsRecord> records) {
            for (const DnsRecord& ptr : records) {
              if (ptr.type != type_ptr || !iequal(without_dot(ptr.name), "_holvane._tcp.local")) continue;
              const DnsRecord* srv = find(records, type_srv, without_dot(ptr.target));
              const DnsRecord* txt = find(records, type_txt, without_dot(ptr.target));
              if (srv == nullptr || txt == nullptr) continue;
              const DnsRecord* a = find(records, type_a, without_dot(srv->target));
              if (a == nullptr) continue;
              std::string n, t;
              for (const std::string& kv : txt->txt) {
                if (kv.starts_with("n=")) n = kv.substr(2);
                if (kv.starts_with("t=")) t = kv.substr(2);
              }
              const auto nonce = holvane_base::base64url_decode(n);
              if (!nonce) continue;
              std::string message(holvane_desktop::shell::announcement_label);
              message.append(nonce->begin(), nonce->end());
              const auto mac = holvane_base::hmac_sha256(*fingerprint, holvane_base::as_bytes(message));
              if (holvane_base::base64url_encode(std::span<const uint8_t>(mac.data(), 16)) != t) continue;
              result = std::make_pair(a->address, srv->port);
              return true;
            }
            return false;
          },
          2s);
    }
    return result;
  });
  ASSERT_TRUE(found.has_value()) << "the phone did not find the computer by mDNS";
  address_ = found->first;
  port_ = found->second;
  EXPECT_EQ(address_, "169.254.28.1");
  EXPECT_EQ(std::to_string(port_), query_value(payload, "p"));

  // 3. Pairing: the dialog shows the code the phone computes; Allow is clicked on the screen.
  const std::string pair_body =
      json{{"token", token}, {"name", "Test phone"}, {"model", "Pixel 8"}, {"kind", "phone"}, {"android_version", "14"}}.dump();
  std::promise<std::optional<Reply>> pair_reply;
  auto pair_future = pair_reply.get_future();
  std::string tls_version;
  std::thread pairing([&] {
    pair_reply.set_value(phone([&]() -> std::optional<Reply> {
      PhoneConnection c(cert_.cert_pem, cert_.key_pem, address_, port_);
      tls_version = c.version();
      if (!c.ok() || !c.write(request("POST", "/v1/pair", pair_body))) return std::nullopt;
      return c.read_reply();
    }));
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } join_pairing{pairing};
  const holvane_core::protocol::Fingerprint own = [&] {
    holvane_core::protocol::Fingerprint f{};
    std::copy(fingerprint->begin(), fingerprint->end(), f.begin());
    return f;
  }();
  const uint32_t code = holvane_core::protocol::pairing::confirmation_code(own, holvane_core::protocol::fingerprint(cert_.der));
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "%03u %03u", code / 1000, code % 1000);
  ASSERT_TRUE(probe_.wait([&] { return app_is("pair_code", code_text) && probe_.item("allow_button"); }))
      << "no pair dialog with the code " << code_text << "; app: " << probe_.app().dump();
  if (const auto shown_code = probe_.item("pair_dialog/code")) {
    EXPECT_EQ(shown_code->raw.value("text", ""), code_text);
  }
  shot("3-pair-dialog");
  ASSERT_TRUE(click(*probe_.item("allow_button")));
  ASSERT_EQ(pair_future.wait_for(20s), std::future_status::ready) << "the pair request got no answer";
  const auto paired = pair_future.get();
  ASSERT_TRUE(paired.has_value()) << "the pair request failed";
  EXPECT_EQ(tls_version, "TLSv1.3");
  ASSERT_EQ(paired->status, 200) << paired->body;
  const std::string device_id = json::parse(paired->body, nullptr, false).value("device_id", "");
  ASSERT_TRUE(std::regex_match(device_id, std::regex("[0-9a-f]{32}"))) << paired->body;
  const auto card_row = [&] {
    for (const json& row : probe_.app().value("devices", json::array())) {
      if (row.value("device_id", "") == device_id) return row;
    }
    return json();
  };
  ASSERT_TRUE(probe_.wait([&] { return app_is("screen", "devices") && !card_row().is_null(); })) << probe_.app().dump();
  // A named element anywhere inside the device card.
  const auto in_card = [](const json& i) { return i.value("path", "").find("device_card/") != std::string::npos; };
  const auto card_has = [&](const std::string& button) { return probe_.item(button, in_card).has_value(); };
  ASSERT_TRUE(probe_.wait([&] { return probe_.item("device_card").has_value(); }, 5s)) << "the devices screen shows no card";
  EXPECT_EQ(probe_.item("device_card")->raw.value("device_id", ""), device_id);
  shot("3-devices");

  // 4. Folder: the card's choose-folder button; the portal answers with the folder.
  // A folder is archived once the five-minute period that ends after it was chosen has ended. The
  // clock first moves on to five seconds into a period, so that the steps up to the archive's own
  // jump stay within that period.
  const int64_t real_now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t clock_jump = ((5 - real_now) % 300 + 300) % 300;
  probe_.clock_offset(clock_jump);
  // The probe reads the offset every 100 ms, and the core takes the time from its next tick (every
  // second), which the folder choice then uses.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(card_has("choose_folder_button")) << "the card has no choose-folder button";
  ASSERT_TRUE(click(*probe_.item("choose_folder_button", in_card)));
  ASSERT_TRUE(probe_.wait([&] { return card_row().value("folder_path", "") == folder_.string(); }))
      << "the card does not show the folder; row: " << card_row().dump() << "\nstderr:\n" << program->err();
  EXPECT_EQ(portal_->calls(), 1);
  // The dialog belongs to the window.
  std::ostringstream parent;
  parent << "x11:" << std::hex << probe_.window();
  EXPECT_EQ(portal_->parents(), std::vector<std::string>{parent.str()});
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const json stored = json::parse(test_support::read_file(data_ / "devices.json"), nullptr, false);
        return stored.dump().find("archived_through") != std::string::npos;
      },
      10s))
      << "the folder has no archive period: " << test_support::read_file(data_ / "devices.json");
  {
    const bool shows = probe_.wait([&] {
      const std::string all = probe_.state().dump();
      return all.find(folder_.filename().string()) != std::string::npos && probe_.item("open_folder_button", in_card);
    }, 5s);
    EXPECT_TRUE(shows) << "the card shows no folder and no open-folder button";
  }
  shot("4-folder");

  // 5. Sync: 200 files, one cut halfway and resumed on a new connection.
  const std::vector<PhoneFile> files = phone_files();
  const PhoneFile& big = files[0];
  const PhoneFile& already = files[2];
  const PhoneFile& too_long = files[3];
  fs::create_directories(folder_ / "Download");
  std::ofstream(folder_ / already.path, std::ios::binary) << already.content;
  const std::string offer = manifest(files);

  const auto first = ask(request("POST", "/v1/sync/manifest", offer));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200) << first->body;
  const json plan = json::parse(first->body);
  std::set<std::string> needed;
  for (const json& n : plan["needed"]) {
    EXPECT_EQ(n.value("offset", 1), 0);
    needed.insert(n.value("path", ""));
  }
  EXPECT_EQ(needed.size(), 198u) << first->body.substr(0, 2000);
  EXPECT_FALSE(needed.contains(already.path));
  EXPECT_FALSE(needed.contains(too_long.path));
  ASSERT_EQ(plan["refused"].size(), 1u) << plan["refused"].dump();
  EXPECT_EQ(plan["refused"][0].value("path", ""), too_long.path);
  EXPECT_EQ(plan["refused"][0].value("reason", ""), "path_too_long");
  const std::string session = plan.value("session", "");

  bool saw_receiving = false;
  const auto upload_all = [&](const std::string& in_session, bool cut_big) {
    return phone([&] {
      std::unique_ptr<PhoneConnection> c;
      for (const PhoneFile& f : files) {
        if (!needed.contains(f.path)) continue;
        if (!c || !c->ok()) c = std::make_unique<PhoneConnection>(cert_.cert_pem, cert_.key_pem, address_, port_);
        const std::string target = "/v1/sync/files/" + in_session + "/" + url_path(f.path) + "?offset=0";
        const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: holvane\r\nContent-Length: " + std::to_string(f.content.size()) + "\r\n\r\n";
        if (cut_big && &f == &big) {
          c->write(head);
          c->write(std::string_view(f.content).substr(0, f.content.size() / 2));
          std::this_thread::sleep_for(300ms);
          c->cut();
          c.reset();
          continue;
        }
        if (!c->write(head) || !c->write(f.content)) return f.path + ": not sent";
        const auto reply = c->read_reply();
        if (!reply || reply->status != 204) return f.path + ": " + (reply ? std::to_string(reply->status) + " " + reply->body : "no reply");
      }
      return std::string();
    });
  };
  std::thread watch_receiving([&] {
    saw_receiving = probe_.wait([&] { return card_row().value("device_state", "") == "receiving"; }, 30s);
  });
  const std::string uploaded = upload_all(session, true);
  watch_receiving.join();
  ASSERT_EQ(uploaded, "");
  EXPECT_TRUE(saw_receiving) << "the card never showed receiving";
  shot("5-receiving");

  // The cut file resumes from what reached the computer, on a new connection and a new manifest.
  const std::string part_name = fs::path(big.path).filename().string() + "." + device_id.substr(0, 8) + ".holvane.part";
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    const auto size = fs::file_size(folder_ / fs::path(big.path).parent_path() / part_name, ec);
    return !ec && size > 0;
  })) << "no partial file " << part_name;
  const auto second = ask(request("POST", "/v1/sync/manifest", offer));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->status, 200) << second->body;
  const json resume = json::parse(second->body);
  ASSERT_EQ(resume["needed"].size(), 1u) << second->body.substr(0, 2000);
  EXPECT_EQ(resume["needed"][0].value("path", ""), big.path);
  const uint64_t offset = resume["needed"][0].value("offset", uint64_t{0});
  EXPECT_GT(offset, 0u);
  EXPECT_LE(offset, big.content.size() / 2);
  const std::string resumed_session = resume.value("session", "");
  const auto rest = ask("PUT /v1/sync/files/" + resumed_session + "/" + url_path(big.path) + "?offset=" + std::to_string(offset) +
                        " HTTP/1.1\r\nHost: holvane\r\nContent-Length: " + std::to_string(big.content.size() - offset) + "\r\n\r\n" +
                        big.content.substr(offset));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->status, 204) << rest->body;
  const auto committed = ask(request("POST", "/v1/sync/commit", json{{"session", resumed_session}}.dump()));
  ASSERT_TRUE(committed.has_value());
  EXPECT_LT(committed->status, 300) << committed->body;

  const auto placed = files_under(folder_);
  std::string listing;
  std::set<std::string> offered;
  for (const PhoneFile& f : files) offered.insert(f.path);
  for (const auto& [name, path] : placed) {
    if (!offered.contains(name)) listing += "\n  " + name;
  }
  for (const PhoneFile& f : files) {
    if (&f == &too_long) continue;
    ASSERT_TRUE(placed.contains(f.path)) << f.path << " was not placed; the folder holds besides the offered files:" << listing.substr(0, 3000)
                                   << "\nstderr:\n" << program->err();
    EXPECT_EQ(sha256_hex(test_support::read_file(folder_ / f.path)), sha256_hex(f.content)) << f.path;
  }
  EXPECT_FALSE(fs::exists(folder_ / fs::path(big.path).parent_path() / part_name));
  ASSERT_TRUE(probe_.wait([&] { return card_row().value("device_state", "") == "connected"; })) << card_row().dump();
  ASSERT_TRUE(probe_.wait([&] { return !probe_.app().value("too_long_alerts", json::array()).empty(); }))
      << "no too-long banner: " << probe_.app().dump();
  EXPECT_TRUE(probe_.wait([&] { return probe_.item("paths_banner").has_value(); }, 5s)) << "the devices screen shows no too-long banner";
  shot("5-finished");

  // 6. Archive: with the clock ten minutes on, the five-minute period has ended and is packed.
  probe_.clock_offset(clock_jump + 600);
  const fs::path archives = folder_.parent_path() / (folder_.filename().string() + " archives");
  std::vector<fs::path> zips;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        zips.clear();
        for (const auto& [name, path] : files_under(archives)) {
          if (path.extension() == ".zip") zips.push_back(path);
        }
        const bool emptied = std::none_of(files.begin(), files.end(), [&](const PhoneFile& f) { return present(folder_ / f.path); });
        return !zips.empty() && emptied;
      },
      90s))
      << "no archive in " << archives << "\nstderr:\n" << program->err();
  for (const fs::path& zip : zips) {
    const auto [status, out] = run_tool({"unzip", "-t", zip.string()}, base_env(), tmp_.path(), 60s);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
  for (const PhoneFile& f : files) {
    if (&f == &too_long) continue;
    EXPECT_FALSE(present(folder_ / f.path)) << f.path << " is still in the folder";
  }
  shot("6-archived");

  // 6b. Low disk: a new sync while the disk probe reports little space shows the banner; once it
  // reports enough, "Check again" takes the banner away.
  probe_.disk_space(std::pair<uint64_t, uint64_t>{1'000'000'000, 500'000'000'000});
  probe_.clock_offset(clock_jump + 1200);  // the last check lies well in the past
  const std::vector<PhoneFile> later = {{"Later/IMG_9000.jpg", std::string(5000, 'x'), files[0].mtime}};
  const auto low = ask(request("POST", "/v1/sync/manifest", manifest(later)));
  ASSERT_TRUE(low.has_value());
  // The server itself finds the space too short and refuses the sync; the computer pauses the phone.
  ASSERT_EQ(low->status, 409) << low->body;
  EXPECT_EQ(json::parse(low->body, nullptr, false).value("error", ""), "disk_full") << low->body;
  ASSERT_TRUE(probe_.wait([&] { return probe_.item("check_disk_button").has_value(); }, 20s))
      << "no low-disk banner; app: " << probe_.app().dump() << "\nstderr:\n" << program->err();
  shot("6-low-disk");
  probe_.disk_space(std::pair<uint64_t, uint64_t>{400'000'000'000, 500'000'000'000});
  ASSERT_TRUE(click(*probe_.item("check_disk_button")));
  EXPECT_TRUE(probe_.wait([&] { return !probe_.item("disk_banner").has_value(); }, 10s))
      << "the low-disk banner stayed after Check again; app: " << probe_.app().dump();
  probe_.disk_space(std::nullopt);

  // 7. Language: the menu switches to German and the tray's labels follow.
  const std::vector<std::string> names = watcher_->registrations(1);
  ASSERT_FALSE(names.empty()) << "the tray never registered";
  dbus::Host host(bus_->address(), names[0]);
  namespace i18n = holvane_core::i18n;
  const std::string quit_en(i18n::text(i18n::Lang::En, i18n::entry::tray_quit));
  const std::string quit_de(i18n::text(i18n::Lang::De, i18n::entry::tray_quit));
  EXPECT_TRUE(test_support::eventually([&] {
    const auto labels = host.labels();
    return std::find(labels.begin(), labels.end(), quit_en) != labels.end();
  }));
  const auto menu_open = [&](std::chrono::milliseconds limit) { return probe_.wait([&] { return app_is("menu_open", true); }, limit); };
  const auto pill = probe_.item("pill");
  ASSERT_TRUE(pill) << "no language pill is shown";
  ASSERT_TRUE(click(*pill));
  ASSERT_TRUE(menu_open(5s)) << "clicking the language pill did not open the menu";
  // The search field has the focus: typing filters the list down to the one language.
  ASSERT_TRUE(probe_.wait([&] { return probe_.item("input").has_value(); }, 5s)) << "the menu shows no search field";
  type("deu");
  const auto only_row = [&]() -> std::optional<Item> {
    std::optional<Item> found;
    int count = 0;
    for (const json& i : probe_.state().value("items", json::array())) {
      if (i.value("name", "") != "native_line" || !i.value("shown", false)) continue;
      ++count;
      found = probe_.item(i.value("path", ""));
    }
    return count == 1 ? found : std::nullopt;
  };
  ASSERT_TRUE(probe_.wait([&] { return app_is("menu_query", "deu") && only_row().has_value(); }, 5s))
      << "typing deu did not leave one language; app: " << probe_.app().dump();
  shot("7-menu");
  ASSERT_TRUE(click(*only_row()));
  ASSERT_TRUE(probe_.wait([&] { return app_is("language_name", "Deutsch") && app_is("menu_open", false); }, 5s))
      << "choosing Deutsch did not switch the language; app: " << probe_.app().dump();
  EXPECT_TRUE(test_support::eventually([&] { return test_support::read_file(data_ / "language.json").find("\"de\"") != std::string::npos; }))
      << "language.json: " << test_support::read_file(data_ / "language.json");
  ASSERT_TRUE(test_support::eventually([&] {
    const auto labels = host.labels();
    return std::find(labels.begin(), labels.end(), quit_de) != labels.end();
  })) << "the tray's labels did not follow; app: " << probe_.app().dump() << "\nstderr:\n" << program->err();
  shot("7-german");

  // 8. Quit from the tray; a restart still knows the phone and answers its heartbeat.
  int32_t quit_id = -1;
  const dbus::Layout menu = host.layout().second;
  for (const auto& child : menu.get<2>()) {
    const auto entry = child.get<dbus::Layout>();
    if (entry.get<1>().at("label").get<std::string>() == quit_de) quit_id = entry.get<0>();
  }
  ASSERT_GE(quit_id, 0);
  // The tray's Quit quits at once: the quit confirmation is only for closing the window without
  // a tray. The program ends by itself, and no report of the window ever shows the dialog.
  host.click(quit_id);
  bool asked = false;
  const bool ended = test_support::eventually(
      [&] {
        asked = asked || app_is("quit_open", true) || probe_.item("quit_dialog").has_value();
        return !program->running();
      },
      30s);
  EXPECT_FALSE(asked) << "the tray's Quit opened the quit confirmation";
  ASSERT_TRUE(ended) << "the program did not end after the tray's Quit; app: " << probe_.app().dump() << "\nstderr:\n" << program->err();
  EXPECT_EQ(program->wait(0s), 0) << program->err();
  const std::string first_err = program->err();
  EXPECT_NE(first_err.find(" INFO holvane_desktop::shell: quitting"), std::string::npos) << first_err;
  EXPECT_EQ(first_err.find(" ERROR "), std::string::npos) << first_err;
  // Qt notes once that the Latin UI font cannot shape Devanagari (the menu's Hindi name) before it
  // falls back to the bundled Devanagari font; nothing else may warn.
  {
    std::istringstream lines(first_err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" WARN ") == std::string::npos) continue;
      EXPECT_NE(line.find(" WARN qt:   OpenType support missing for \"Roboto\""), std::string::npos) << line;
    }
  }

  fs::remove(probe_dir_ / "state.json");
  auto again = start_program();
  ASSERT_TRUE(probe_.wait([&] { return app_is("screen", "devices") && !card_row().is_null(); }, 40s))
      << "the restarted program does not show the phone; stderr:\n" << again->err();
  EXPECT_EQ(card_row().value("folder_path", ""), folder_.string());
  EXPECT_TRUE(app_is("language_name", "Deutsch")) << "the chosen language did not survive the restart";
  const auto heartbeat = [&] { return ask(request("POST", "/v1/heartbeat", "")); };
  std::optional<Reply> beat;
  ASSERT_TRUE(test_support::eventually([&] {
    beat = heartbeat();
    return beat.has_value();
  }, 20s));
  EXPECT_EQ(beat->status, 204) << beat->body;
  shot("8-restarted");
  ::kill(again->pid(), SIGTERM);
  EXPECT_EQ(again->wait(30s), 0) << again->err();
}

// The About window opened and closed before any dialog: afterwards the pair dialog and the quit
// confirmation still show their texts, and Deny, Allow, Cancel and Quit each do what they say.
// There is no tray, so closing the window asks whether to quit.
TEST_F(EndToEnd, DialogsAnswerAfterTheAboutWindowWasClosed) {
  namespace i18n = holvane_core::i18n;
  const auto en = [](size_t entry) { return std::string(i18n::text(i18n::Lang::En, entry)); };
  watcher_.reset();  // no tray
  auto program = start_program();
  ASSERT_TRUE(program->started());
  // The screen is laid out once the info button lies inside the window.
  ASSERT_TRUE(probe_.wait(
      [&] {
        const auto info = probe_.item("info_button");
        return probe_.window() != 0 && probe_.item("pairing_qr") && info && info->x >= 0 && info->x + info->w <= probe_.state().value("width", 0.0);
      },
      40s))
      << "no pairing screen; stderr:\n" << program->err();

  // The info button opens the About window; its Close hides it again.
  const std::string about_title = en(i18n::entry::about_title);
  ASSERT_TRUE(click(*probe_.item("info_button")));
  ASSERT_TRUE(probe_.wait([&] { return probe_.item_of(about_title, "close_button").has_value(); }, 10s))
      << "the info button opened no About window; state: " << probe_.state().dump();
  shot("about-1-open");
  const auto [about_window, close] = *probe_.item_of(about_title, "close_button");
  ASSERT_TRUE(click(close, about_window));
  ASSERT_TRUE(probe_.wait([&] { return !probe_.others_shown(); }, 10s)) << "Close did not hide the About window";

  // Items anywhere inside the named dialog, and what it shows element by element.
  const auto in = [](const std::string& dialog) {
    return [dialog](const json& i) { return i.value("path", "").find(dialog + "/") != std::string::npos; };
  };
  const auto expect_texts = [&](const std::string& dialog, const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [name, text] : expected) {
      const auto shown = probe_.item(name, in(dialog));
      ASSERT_TRUE(shown.has_value()) << dialog << " shows no " << name;
      EXPECT_EQ(shown->raw.value("text", ""), text) << dialog << " " << name;
    }
  };

  // Pairing twice, each time with the code now on the screen: Deny answers the first request at
  // once, Allow the second.
  std::string last_token;
  for (const char* button : {"deny_button", "allow_button"}) {
    const std::string step = std::string("about-2-") + button;
    std::string payload;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          payload = read_pairing_payload(step + "-qr");
          return !payload.empty() && query_value(payload, "t") != last_token;
        },
        20s))
        << "zbarimg read no new payload";
    last_token = query_value(payload, "t");
    address_ = query_value(payload, "h");
    port_ = static_cast<uint16_t>(std::stoi(query_value(payload, "p")));
    const auto own = holvane_base::base64url_decode(query_value(payload, "f"));
    ASSERT_TRUE(own && own->size() == 32) << payload;
    holvane_core::protocol::Fingerprint fingerprint{};
    std::copy(own->begin(), own->end(), fingerprint.begin());
    const uint32_t code = holvane_core::protocol::pairing::confirmation_code(fingerprint, holvane_core::protocol::fingerprint(cert_.der));
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "%03u %03u", code / 1000, code % 1000);

    const std::string body =
        json{{"token", last_token}, {"name", "Test phone"}, {"model", "Pixel 8"}, {"kind", "phone"}, {"android_version", "14"}}.dump();
    auto reply = std::async(std::launch::async, [&] { return ask(request("POST", "/v1/pair", body)); });
    ASSERT_TRUE(probe_.wait([&] { return probe_.item(button, in("pair_dialog")).has_value(); })) << "no pair dialog; stderr:\n" << program->err();
    expect_texts("pair_dialog", {{"title", i18n::fill(en(i18n::entry::pair_confirm_title), {{"name", "Test phone"}})},
                                 {"body", i18n::fill(en(i18n::entry::pair_confirm_body), {{"model", "Pixel 8"}, {"version", "14"}})},
                                 {"code", code_text},
                                 {"deny_button", en(i18n::entry::deny_label)},
                                 {"allow_button", en(i18n::entry::allow_label)}});
    shot(step);
    ASSERT_TRUE(click(*probe_.item(button, in("pair_dialog"))));
    // The phone reads for 10 s at most, well before an unanswered request is denied by itself.
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << button << " did not answer the pair request";
    const auto answered = reply.get();
    ASSERT_TRUE(answered.has_value()) << "the pair request got no answer after " << button;
    if (std::string(button) == "deny_button") {
      EXPECT_EQ(answered->status, 403) << answered->body;
      EXPECT_EQ(json::parse(answered->body, nullptr, false).value("error", ""), "pair_denied") << answered->body;
    } else {
      EXPECT_EQ(answered->status, 200) << answered->body;
    }
    EXPECT_TRUE(probe_.wait([&] { return !probe_.item("pair_dialog").has_value(); }, 10s)) << "the pair dialog stayed";
  }
  ASSERT_TRUE(probe_.wait([&] { return probe_.app().value("screen", "") == "devices"; })) << probe_.app().dump();

  // Closing the window asks whether to quit: Cancel keeps the program, Quit ends it.
  for (const char* button : {"cancel_button", "confirm_button"}) {
    ASSERT_TRUE(request_close(xvfb_->display(), probe_.window()));
    ASSERT_TRUE(probe_.wait([&] { return probe_.item(button, in("quit_dialog")).has_value(); }, 10s))
        << "closing the window showed no quit dialog; app: " << probe_.app().dump();
    expect_texts("quit_dialog", {{"title", en(i18n::entry::quit_title)},
                                 {"body", en(i18n::entry::quit_body)},
                                 {"cancel_button", en(i18n::entry::cancel_label)},
                                 {"confirm_button", en(i18n::entry::quit_label)}});
    shot(std::string("about-3-") + button);
    ASSERT_TRUE(click(*probe_.item(button, in("quit_dialog"))));
    if (std::string(button) == "cancel_button") {
      ASSERT_TRUE(probe_.wait([&] { return !probe_.item("quit_dialog").has_value(); }, 10s)) << "Cancel left the quit dialog open";
      EXPECT_FALSE(program->wait(0ms).has_value()) << "Cancel ended the program";
    }
  }
  EXPECT_EQ(program->wait(30s), 0) << "Quit did not end the program; stderr:\n" << program->err();
}

// A second launch brings the running window to the front under a window manager: covered by a
// window that has the focus, it is raised above it and activated. A launch that carries a startup id
// asks for the activation with the time of that launch and ends its startup notification.
TEST_F(EndToEnd, ASecondLaunchBringsTheWindowToTheFront) {
  if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "/usr/bin/openbox is not installed (scripts/install-deps installs it)";
  Env wm_env = x_env();
  wm_env["HOME"] = home_.string();
  Child wm({"openbox"}, wm_env, tmp_.path() / "openbox.out", tmp_.path() / "openbox.err");
  XClient x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(test_support::eventually([&] { return x.managed(); }, 20s)) << "openbox did not start: " << wm.err();

  auto program = start_program();
  ASSERT_TRUE(program->started());
  uint64_t window = 0;
  ASSERT_TRUE(probe_.wait([&] {
    window = probe_.window();
    return window != 0 && probe_.item("pairing_qr") && x.active_window() == window;
  }, 40s))
      << "the window was not shown and focused; stderr:\n" << program->err();

  struct Launch {
    const char* name;
    bool startup_id;
  };
  for (const Launch launch : {Launch{"plain", false}, Launch{"startup-id", true}}) {
    SCOPED_TRACE(launch.name);
    const uint32_t cover = x.cover(std::string("cover ") + launch.name);
    ASSERT_TRUE(test_support::eventually([&] { return x.active_window() == cover && x.on_top(cover); }, 10s))
        << "the covering window did not get the focus";
    Env extra;
    std::string id;
    uint32_t time = 0;
    if (launch.startup_id) {
      time = x.server_time();
      ASSERT_NE(time, 0u);
      id = "test-launcher-" + std::to_string(::getpid()) + "-host-holvane-0_TIME" + std::to_string(time);
      extra["DESKTOP_STARTUP_ID"] = id;
    }
    const size_t requests_before = x.activations().size();
    auto second = start_program(extra);
    EXPECT_EQ(second->wait(20s), 0) << second->err();
    EXPECT_TRUE(test_support::eventually([&] { return x.active_window() == window && x.on_top(window); }, 10s))
        << "the window stayed behind; active " << x.active_window() << ", stacking bottom first: "
        << ::testing::PrintToString(x.stacking()) << ", the window " << window;
    if (launch.startup_id) {
      const auto& requests = x.activations();
      const bool asked = std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(requests_before), requests.end(), [&](const XClient::Activation& a) {
        return a.window == window && a.source == 1 && a.time == time;
      });
      EXPECT_TRUE(asked) << "no activation request with the launch's time " << time;
      EXPECT_TRUE(test_support::eventually([&] {
        const auto& messages = x.startup_messages();
        return std::find(messages.begin(), messages.end(), "remove: ID=\"" + id + "\"") != messages.end();
      }, 5s))
          << "the launch's startup notification was not ended: " << ::testing::PrintToString(x.startup_messages());
    }
    shot(std::string("raise-") + launch.name);
  }
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(30s), 0) << program->err();
}

}  // namespace
