// Network namespaces for tests that run the mDNS responder: a thread that lives in a namespace of
// its own, ip(8) run in the calling thread's namespace, the calling thread moved into a fresh
// namespace for a while, and a raw mDNS listener that records every response it hears. Sockets
// keep the namespace of the thread that made them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace test_support::netns {

// --- Network namespaces ------------------------------------------------------------------------

// A thread that enters a network namespace of its own and runs closures there, in order.
class NetnsThread {
 public:
  NetnsThread() {
    thread_ = std::thread([this] {
      const int rc = ::unshare(CLONE_NEWNET);
      {
        std::lock_guard lock(mutex_);
        error_ = rc == 0 ? 0 : errno;
        tid_ = ::gettid();
        ready_ = true;
      }
      cv_.notify_all();
      loop();
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~NetnsThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // errno of the failed unshare, or 0.
  int error() const { return error_; }
  pid_t tid() const { return tid_; }

  // Runs `f` on the namespace's thread and returns its result.
  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (error_ != 0) throw std::runtime_error("the namespace thread is not in a namespace of its own");
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool ready_ = false;
  bool quit_ = false;
  int error_ = 0;
  pid_t tid_ = 0;
  std::thread thread_;
};

inline std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// Runs ip(8) in the calling thread's network namespace; its exit status, -1 when it did not end.
inline int ip(std::vector<std::string> args) {
  static const std::string program = ip_program();
  args.insert(args.begin(), program);
  ChildProcess child({.argv = std::move(args)});
  return child.wait(std::chrono::seconds(20)).value_or(-1);
}

// --- A raw mDNS listener on the peer's side -----------------------------------------------------

inline constexpr uint16_t type_a = 1;
inline constexpr uint16_t type_ptr = 12;
inline constexpr uint16_t type_txt = 16;
inline constexpr uint16_t type_aaaa = 28;
inline constexpr uint16_t type_srv = 33;

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string target;  // PTR and SRV
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  std::vector<std::string> txt;
  std::string address;  // A, dotted
};

inline bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

inline std::string without_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

class DnsReader {
 public:
  explicit DnsReader(std::span<const uint8_t> packet) : p_(packet) {}

  // Answer and additional records of a response; nothing for a query or a malformed packet.
  std::optional<std::vector<DnsRecord>> response_records() {
    if (p_.size() < 12 || !(p_[2] & 0x80)) return std::nullopt;
    const unsigned qd = u16(4), an = u16(6), ns = u16(8), ar = u16(10);
    size_t at = 12;
    for (unsigned i = 0; i < qd; ++i) {
      if (!name(at) || at + 4 > p_.size()) return std::nullopt;
      at += 4;
    }
    std::vector<DnsRecord> out;
    for (unsigned i = 0; i < an + ns + ar; ++i) {
      DnsRecord r;
      auto n = name(at);
      if (!n || at + 10 > p_.size()) return std::nullopt;
      r.name = *n;
      r.type = u16(at);
      r.ttl = (uint32_t{u16(at + 4)} << 16) | u16(at + 6);
      const size_t length = u16(at + 8);
      at += 10;
      if (at + length > p_.size()) return std::nullopt;
      const size_t end = at + length;
      if (r.type == type_ptr) {
        size_t t = at;
        r.target = name(t).value_or("");
      } else if (r.type == type_srv && length >= 6) {
        r.priority = u16(at);
        r.weight = u16(at + 2);
        r.port = u16(at + 4);
        size_t t = at + 6;
        r.target = name(t).value_or("");
      } else if (r.type == type_txt) {
        for (size_t t = at; t < end;) {
          const size_t len = p_[t];
          if (t + 1 + len > end) break;
          r.txt.emplace_back(reinterpret_cast<const char*>(p_.data() + t + 1), len);
          t += 1 + len;
        }
      } else if (r.type == type_a && length == 4) {
        r.address = std::to_string(p_[at]) + "." + std::to_string(p_[at + 1]) + "." + std::to_string(p_[at + 2]) + "." +
                    std::to_string(p_[at + 3]);
      }
      at = end;
      if (i < an || i >= an + ns) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  uint16_t u16(size_t at) const { return static_cast<uint16_t>((p_[at] << 8) | p_[at + 1]); }

  // A dotted name without the final dot; follows compression pointers a bounded number of times.
  std::optional<std::string> name(size_t& at) const {
    std::string out;
    size_t pos = at;
    bool jumped = false;
    for (int steps = 0; steps < 128; ++steps) {
      if (pos >= p_.size()) return std::nullopt;
      const uint8_t len = p_[pos];
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return out;
      }
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= p_.size()) return std::nullopt;
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = ((len & 0x3f) << 8) | p_[pos + 1];
        continue;
      }
      if (pos + 1 + len > p_.size()) return std::nullopt;
      if (!out.empty()) out += '.';
      for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(p_[pos + 1 + i]);
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      pos += 1 + len;
    }
    return std::nullopt;
  }

  std::span<const uint8_t> p_;
};

// The peer's mDNS socket (made on the peer's namespace thread) and every record it has heard.
class Peer {
 public:
  // Binds 5353 and joins 224.0.0.251 on interface `ifname`, in the calling thread's namespace.
  static int open_socket(const std::string& ifname) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreqn group{};
    ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    const int ttl = 255;
    const unsigned char loop = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads responses until `done` holds for the records heard since `from` (an index into
  // `heard`), or until the deadline.
  bool wait_for(const std::function<bool(std::span<const DnsRecord>)>& done,
                std::chrono::steady_clock::time_point deadline, size_t from = 0) {
    while (true) {
      if (done(std::span<const DnsRecord>(heard).subspan(std::min(from, heard.size())))) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<uint8_t, 9000> buffer{};
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      if (auto records = DnsReader(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))).response_records()) {
        heard.insert(heard.end(), records->begin(), records->end());
      }
    }
  }
  bool wait_for(const std::function<bool(std::span<const DnsRecord>)>& done, std::chrono::milliseconds limit,
                size_t from = 0) {
    return wait_for(done, std::chrono::steady_clock::now() + limit, from);
  }

  // Sends a multicast query from port 5353, so the answers come back by multicast; with
  // `unicast_response` (the question's top class bit) a responder that multicast the answer less than
  // a second ago sends it straight back instead of staying silent.
  void query(const std::string& name, uint16_t type, bool unicast_response = false) {
    std::vector<uint8_t> packet(12, 0);
    packet[5] = 1;  // one question
    size_t start = 0;
    const std::string n = without_dot(name);
    while (start <= n.size()) {
      size_t dot = n.find('.', start);
      while (dot != std::string::npos && dot > 0 && n[dot - 1] == '\\') dot = n.find('.', dot + 1);
      if (dot == std::string::npos) dot = n.size();
      std::string label;
      for (size_t i = start; i < dot; ++i) {
        if (n[i] == '\\' && i + 1 < dot) ++i;
        label += n[i];
      }
      packet.push_back(static_cast<uint8_t>(label.size()));
      packet.insert(packet.end(), label.begin(), label.end());
      start = dot + 1;
    }
    packet.push_back(0);
    packet.push_back(static_cast<uint8_t>(type >> 8));
    packet.push_back(static_cast<uint8_t>(type));
    packet.push_back(unicast_response ? 0x80 : 0);
    packet.push_back(1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Asks the questions as a querier does: at once, and again 1, 2, 4 … s later while `done` does
  // not hold for the records heard since the first ask, until `limit`. A responder stays silent for
  // a record it multicast less than a second before, so a question asked once can go unanswered.
  bool ask(const std::vector<std::pair<std::string, uint16_t>>& questions,
           const std::function<bool(std::span<const DnsRecord>)>& done, std::chrono::milliseconds limit) {
    const size_t from = heard.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto interval = std::chrono::milliseconds(1000);
    while (true) {
      for (const auto& [name, type] : questions) query(name, type);
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + interval);
      if (wait_for(done, next, from)) return true;
      if (next >= deadline) return false;
      interval *= 2;
    }
  }

  std::vector<DnsRecord> heard;

 private:
  int fd_ = -1;
};

inline const DnsRecord* find(std::span<const DnsRecord> records, uint16_t type, std::string_view name,
                      const std::function<bool(const DnsRecord&)>& also = {}) {
  for (const DnsRecord& r : records) {
    if (r.type == type && iequal(r.name, name) && (!also || also(r))) return &r;
  }
  return nullptr;
}

inline std::string describe(std::span<const DnsRecord> records) {
  std::string out;
  for (const DnsRecord& r : records) {
    out += "\n  " + r.name + " type " + std::to_string(r.type) + " ttl " + std::to_string(r.ttl);
    if (!r.target.empty()) out += " -> " + r.target + ":" + std::to_string(r.port);
    if (!r.address.empty()) out += " " + r.address;
    for (const std::string& t : r.txt) out += " \"" + t + "\"";
  }
  return out;
}

// Moves the calling thread into a fresh network namespace with only loopback, up; the destructor
// moves it back. Children spawned from this thread meanwhile start in the new namespace.
class ScopedNetns {
 public:
  ScopedNetns() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      error_ = errno;
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = errno;
      ::close(original_);
      original_ = -1;
      return;
    }
    entered_ = true;
    if (ip({"link", "set", "lo", "up"}) != 0) error_ = ENODEV;
  }
  ~ScopedNetns() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  // errno of the failed step (ENODEV: loopback could not be brought up), or 0.
  int error() const { return error_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  int error_ = 0;
};

}  // namespace test_support::netns
