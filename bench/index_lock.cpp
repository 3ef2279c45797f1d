// The index's lock under contention, the index alone: 2, 4, 8 and 16 threads calling it as fast as
// they can, either cheap reads (parts() of a device without partial uploads) or writes
// (record_file, one transaction each). Measures calls per second and the longest single call.
//
//   bench_index_lock [--seconds S] [--rounds N] [--threads 2,4,8,16] [--only reads|writes]
//                    [--baseline PROGRAM]...
//
// Each measurement runs in a process of its own on a fresh index. Every --baseline (another build
// of this program, for example of an earlier commit) is measured too, alternating with this one in
// every round, and the medians are printed side by side with their ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/index.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using holvane_core::registry::DeviceId;
using holvane_server::index::Index;
using holvane_server::index::IndexedFile;

// Plays two roles. Started normally, it is the driver: for each kind, round and thread count it
// runs every program once as a child, reads two numbers from the child's output and finally prints
// medians. Started with --measure, it is that child: it opens an index, lets the threads loose on
// it for the given time and prints one line. The argument order and that line are therefore an
// agreement with every baseline build, and changing either breaks the comparison with older ones.
constexpr size_t kDevices = 4;

// Meant for the main thread, where main catches the exception and returns 1. An exception that
// leaves a worker thread would end the process through std::terminate.
void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

DeviceId device(size_t n) { return *DeviceId::parse(fmt::format("{:032x}", 0xd0d0 + n)); }

IndexedFile file(size_t thread, size_t i) {
  // The product wraps modulo 2^64, which spreads neighbouring numbers over the whole range. Thread
  // and i are both part of the path, so no two calls of a run record the same one, even when
  // threads share a device. Sizes fall between 1,000,000 and 8,999,999.
  const uint64_t mix = (thread * 1'000'003 + i + 1) * 0x9E3779B97F4A7C15ull;
  std::string path = fmt::format("DCIM/Camera/IMG_{:02}_{:08}.jpg", thread, i);
  return IndexedFile{path, path, fmt::format("{:016x}{:016x}{:016x}{:016x}", mix, ~mix, mix >> 7, i), 1'000'000 + mix % 8'000'000};
}

struct Figures {
  double calls_per_s = 0;
  double longest_ms = 0;
};

// One measurement on a fresh index in a temporary folder.
Figures measure(bool writes, size_t threads, double seconds) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char name[] = "/tmp/bench-lock.XXXXXX";
  check(::mkdtemp(name) != nullptr, "mkdtemp");
  const fs::path root = name;
  Figures out;
  {
    // The enclosing block ends the life of both handles to the index before its folder is removed.
    auto opened = Index::open(root);
    check(opened.has_value(), "open");
    auto index = *opened;
    // Statements prepared and pages cached before the clock starts.
    for (size_t d = 0; d < kDevices; ++d) check(index->parts(device(d)).has_value(), "parts");

    // Workers report ready and then spin until go is set, so the time to create threads is not
    // measured and all of them start together.
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Each worker writes only its own slot, once, at its end; the main thread reads after join, so
    // no lock is needed.
    std::vector<uint64_t> calls(threads, 0);
    std::vector<double> longest(threads, 0);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // With more than 4 threads, devices are shared: threads 1 and 5 both use device 1.
        const DeviceId id = device(t % kDevices);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        uint64_t n = 0;
        double slowest = 0;
        // Relaxed order is enough, since the flag only ends the loop; join is what makes the
        // results visible.
        while (!stop.load(std::memory_order_relaxed)) {
          const auto t0 = Clock::now();
          // The count n moves on only after a success, so each write gets a new file. Building
          // that row falls inside the timed span too.
          const bool ok = writes ? index->record_file(id, file(t, n)).has_value() : index->parts(id).has_value();
          slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (!ok) {
            std::fprintf(stderr, "bench_index_lock: %s failed\n", writes ? "record_file" : "parts");
            // The abort ends the child by a signal, which the driver sees as a failed measurement.
            std::abort();
          }
          ++n;
        }
        calls[t] = n;
        longest[t] = slowest;
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& w : workers) w.join();
    // Taken after join, because calls under way at the stop are still finished and counted. If
    // they take 0.1 s beyond 2 s, 42,000 calls give 42,000 / 2.1 = 20,000 per second.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t total = 0;
    for (size_t t = 0; t < threads; ++t) {
      total += calls[t];
      out.longest_ms = std::max(out.longest_ms, longest[t]);
    }
    out.calls_per_s = static_cast<double>(total) / elapsed;
    index->close();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

// Runs `program --measure KIND THREADS SECONDS` and reads its figures.
Figures run_measure(const std::string& program, bool writes, size_t threads, double seconds) {
  const std::string command =
      fmt::format("'{}' --measure {} {} {}", program, writes ? "writes" : "reads", threads, seconds);
  FILE* pipe = ::popen(command.c_str(), "r");
  check(pipe != nullptr, "popen");
  Figures f;
  // Must come before pclose, which closes the stream and waits for the child.
  const int read = std::fscanf(pipe, "%lf %lf", &f.calls_per_s, &f.longest_ms);
  const int status = ::pclose(pipe);
  // Two parsed numbers are not enough: a child that failed after printing must not count either.
  check(read == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "a measurement failed: " + command);
  return f;
}

// Takes a copy, so the caller's order of rounds survives the sort. The list must not be empty. For
// an even count it gives the upper middle value: 1, 2, 3, 4 yields 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<size_t> parse_counts(std::string_view text) {
  std::vector<size_t> out;
  size_t from = 0;
  while (from <= text.size()) {
    // A missing comma becomes the end of the text. For "2,4" the pieces are 0 to 1 and 2 to 3;
    // from is then 4, past the size of 3, and the loop ends.
    const size_t comma = std::min(text.find(',', from), text.size());
    out.push_back(std::stoul(std::string(text.substr(from, comma - from))));
    from = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  size_t rounds = 3;
  std::vector<size_t> thread_counts{2, 4, 8, 16};
  std::vector<std::string> baselines;
  std::vector<bool> kinds{false, true};  // reads, writes
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The child role runs and returns right here, so options after its three values are not looked
    // at.
    if (arg == "--measure" && i + 3 < argc) {
      try {
        const bool writes = std::string_view(argv[i + 1]) == "writes";
        const Figures f = measure(writes, std::stoul(argv[i + 2]), std::stod(argv[i + 3]));
        std::printf("%.1f %.3f\n", f.calls_per_s, f.longest_ms);
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_index_lock: %s\n", e.what());
        return 1;
      }
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      // At least one round, because median needs a value.
      rounds = std::max<size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      thread_counts = parse_counts(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      kinds = {std::string_view(argv[++i]) == "writes"};
    } else if (arg == "--baseline" && i + 1 < argc) {
      baselines.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--threads 2,4,8,16] [--only reads|writes] [--baseline PROGRAM]...\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    // The resolved path of the running program, so that the children are this very build whatever
    // the current folder or argv[0] is.
    std::vector<std::string> programs{fs::canonical("/proc/self/exe").native()};
    // Position 0 is this build and position b is baseline b, in the order given; the tables below
    // rely on it.
    programs.insert(programs.end(), baselines.begin(), baselines.end());
    std::printf("this: %s\n", programs[0].c_str());
    for (size_t b = 1; b < programs.size(); ++b) std::printf("baseline %zu: %s\n", b, programs[b].c_str());
    for (const bool writes : kinds) {
      // [thread count][program] -> figures of every round
      std::vector<std::vector<std::vector<double>>> rate(thread_counts.size(), std::vector<std::vector<double>>(programs.size()));
      // Copied while all lists are still empty, just to get the same shape.
      auto slowest = rate;
      for (size_t r = 0; r < rounds; ++r) {
        for (size_t c = 0; c < thread_counts.size(); ++c) {
          std::printf("%s, %zu threads, round %zu:", writes ? "writes" : "reads", thread_counts[c], r + 1);
          // Alternating, so that drift on a loaded machine falls on every side.
          for (size_t p = 0; p < programs.size(); ++p) {
            const Figures f = run_measure(programs[p], writes, thread_counts[c], seconds);
            rate[c][p].push_back(f.calls_per_s);
            slowest[c][p].push_back(f.longest_ms);
            std::printf(" %s %.0f/s, longest %.2f ms;", p == 0 ? "this" : fmt::format("baseline {}", p).c_str(), f.calls_per_s,
                        f.longest_ms);
          }
          std::printf("\n");
          // Output sent to a pipe or file is buffered, so without this the progress would show up
          // late.
          std::fflush(stdout);
        }
      }
      std::printf("\n%s, medians of %zu rounds of %.1f s\n", writes ? "writes (record_file)" : "reads (parts())", rounds, seconds);
      std::printf("%7s  %12s %9s", "threads", "calls/s", "longest");
      for (size_t p = 1; p < programs.size(); ++p) std::printf(" | base%zu calls/s  ratio  longest  ratio", p);
      std::printf("\n");
      for (size_t c = 0; c < thread_counts.size(); ++c) {
        const double this_rate = median(rate[c][0]);
        const double this_slowest = median(slowest[c][0]);
        std::printf("%7zu  %12.0f %6.2f ms", thread_counts[c], this_rate, this_slowest);
        for (size_t p = 1; p < programs.size(); ++p) {
          const double base_rate = median(rate[c][p]);
          const double base_slowest = median(slowest[c][p]);
          // Both ratios are this / baseline, but they read in opposite ways: 30,000 against 20,000
          // calls is 1.50x and better, 6 ms against 3 ms is 2.00x and worse.
          std::printf(" | %13.0f %6.2fx %5.2f ms %5.2fx", base_rate, this_rate / base_rate, base_slowest, this_slowest / base_slowest);
        }
        std::printf("\n");
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // One failed measurement ends the whole comparison; tables of kinds already finished have been
    // printed by then.
    std::fprintf(stderr, "bench_index_lock: %s\n", e.what());
    return 1;
  }
  return 0;
}
