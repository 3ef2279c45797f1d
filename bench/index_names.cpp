// The first plan of a device after the upgrade that adds the index's name lookups: its rows
// (300,000 by default) are all to be named. Measures that plan (a manifest of 1,000 new photos)
// and, meanwhile, the longest wait of another phone's calls (a manifest of 100 entries, then the
// commit of an upload, over and over).
//
//   bench_index_names [--rows N] [--rounds N] [--baseline PROGRAM]...
//
// Each measurement runs in a process of its own on a fresh index. Every --baseline (another build
// of this program, for example of an earlier commit) is measured too, alternating with this one in
// every round, and the medians are printed side by side with their ratios (this / baseline).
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

#include "core/protocol/sync.hpp"
#include "server/folder.hpp"
#include "server/index.hpp"
#include "server/index/rows.hpp"
#include "server/sync/plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = holvane_core::protocol::sync;
using Clock = std::chrono::steady_clock;
using holvane_core::registry::DeviceId;
using holvane_server::sqlite::Connection;
using holvane_server::sqlite::Result;

constexpr size_t kOtherRows = 1'000;
constexpr size_t kFirstManifest = 1'000;
constexpr size_t kOtherManifest = 100;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string sha_of(size_t i) { return fmt::format("{:064x}", (i + 1) * 0x9E3779B97F4A7C15ull); }

proto::IndexedFile row(std::string_view camera, size_t i) {
  std::string path = fmt::format("DCIM/{}/IMG_{:04}{:02}{:02}_{:08}.jpg", camera, 2015 + i / 40'000, 1 + i % 12, 1 + i % 28, i);
  return proto::IndexedFile{path, path, sha_of(i), 1'000'000 + i};
}

proto::Manifest manifest_of(std::string_view camera, size_t from, size_t count) {
  proto::Manifest m;
  for (size_t i = from; i < from + count; ++i) {
    const proto::IndexedFile r = row(camera, i);
    m.files.push_back(proto::ManifestEntry{r.path, r.size, 1'700'000'000, r.sha256});
  }
  m.accepts_deferred = true;
  return m;
}

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

struct Figures {
  double first_plan_ms = 0;
  double longest_wait_ms = 0;
  size_t other_calls = 0;
};

// One measurement on a fresh index in a temporary folder.
Figures measure(size_t rows) {
  char name[] = "/tmp/bench-names.XXXXXX";
  check(::mkdtemp(name) != nullptr, "mkdtemp");
  const fs::path root = name;
  fs::create_directories(root / "data");
  fs::create_directories(root / "dl");
  const DeviceId first = *DeviceId::parse(std::string(32, 'a'));
  const DeviceId other = *DeviceId::parse(std::string(32, 'b'));
  Figures out;
  {
    auto opened = holvane_server::index::Index::open(root / "data");
    check(opened.has_value(), "open");
    auto index = *opened;
    // The rows as the version before the name lookups left them: no names, no triggers.
    auto filled = index->guarded([&](Connection& conn) -> Result<void> {
      HOLVANE_TRY(conn.exec("DROP TRIGGER files_insert_names; DROP TRIGGER files_update_names; DROP TRIGGER "
                            "files_delete_names; DROP TABLE names; DROP TABLE names_pending; "
                            "DELETE FROM meta WHERE key = 'names'"));
      auto tx = holvane_server::sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto insert = conn.prepare(holvane_server::index::kRecordFileSql);
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (size_t i = 0; i < rows + kOtherRows; ++i) {
        insert->reset();
        HOLVANE_TRY(i < rows ? holvane_server::index::run_with_file(*insert, first, row("Camera", i))
                             : holvane_server::index::run_with_file(*insert, other, row("Other", i - rows)));
      }
      return tx->commit();
    });
    check(filled.has_value(), "fill");
    index->close();
  }
  // The upgraded program's first start.
  auto opened = holvane_server::index::Index::open(root / "data");
  check(opened.has_value(), "reopen");
  auto index = *opened;
  const auto data_id = holvane_server::folder::identity_of(root / "data");
  check(data_id.has_value(), "identity");
  const auto plan = [&](const DeviceId& device, proto::Manifest m) {
    holvane_server::sync::AdoptionBudget budget;
    budget.deadline = Clock::now() + std::chrono::minutes(5);
    auto planned = holvane_server::sync::plan(*index, *data_id, device, {}, root / "dl", std::move(m), budget,
                                              [] { return true; }, std::nullopt);
    check(planned.has_value(), "plan");
  };
  // The other phone has synced once since the start.
  plan(other, manifest_of("Other", 0, kOtherManifest));

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread phone([&] {
    for (size_t n = kOtherRows; !done.load(); ++n) {
      auto t0 = Clock::now();
      plan(other, manifest_of("Other", n, kOtherManifest));
      out.longest_wait_ms = std::max(out.longest_wait_ms, ms_since(t0));
      started.store(true);
      t0 = Clock::now();
      check(index->record_file(other, row("Other", n)).has_value(), "record");
      out.longest_wait_ms = std::max(out.longest_wait_ms, ms_since(t0));
      out.other_calls += 2;
    }
  });
  while (!started.load()) std::this_thread::yield();
  const auto t0 = Clock::now();
  plan(first, manifest_of("Camera", rows, kFirstManifest));
  out.first_plan_ms = ms_since(t0);
  done.store(true);
  phone.join();
  index->close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

// Runs `program --measure --rows N` and reads its figures.
Figures run_measure(const std::string& program, size_t rows) {
  const std::string command = fmt::format("'{}' --measure --rows {}", program, rows);
  FILE* pipe = ::popen(command.c_str(), "r");
  check(pipe != nullptr, "popen");
  Figures f;
  const int read = std::fscanf(pipe, "%lf %lf %zu", &f.first_plan_ms, &f.longest_wait_ms, &f.other_calls);
  const int status = ::pclose(pipe);
  check(read == 3 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "a measurement failed: " + command);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 300'000;
  size_t rounds = 3;
  std::vector<std::string> baselines;
  bool measure_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--measure") {
      measure_only = true;
    } else if (arg == "--rows" && i + 1 < argc) {
      rows = std::stoul(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max<size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baselines.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--rounds N] [--baseline PROGRAM]...\n", argv[0]);
      return 2;
    }
  }
  try {
    if (measure_only) {
      const Figures f = measure(rows);
      std::printf("%.1f %.1f %zu\n", f.first_plan_ms, f.longest_wait_ms, f.other_calls);
      return 0;
    }
    std::vector<std::string> programs{fs::canonical("/proc/self/exe").native()};
    programs.insert(programs.end(), baselines.begin(), baselines.end());
    const auto name = [](size_t p) { return p == 0 ? std::string("this") : fmt::format("baseline {}", p); };
    for (size_t p = 0; p < programs.size(); ++p) std::printf("%s: %s\n", name(p).c_str(), programs[p].c_str());
    // [program] -> figures of every round
    std::vector<std::vector<double>> plan_ms(programs.size()), wait_ms(programs.size());
    for (size_t r = 0; r < rounds; ++r) {
      std::printf("round %zu:", r + 1);
      // Alternating, so that drift on a loaded machine falls on every side.
      for (size_t p = 0; p < programs.size(); ++p) {
        const Figures f = run_measure(programs[p], rows);
        plan_ms[p].push_back(f.first_plan_ms);
        wait_ms[p].push_back(f.longest_wait_ms);
        std::printf(" %s: first plan %.0f ms, other phone's longest wait %.0f ms (%zu calls);", name(p).c_str(),
                    f.first_plan_ms, f.longest_wait_ms, f.other_calls);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("\nfirst plan of a device holding %zu rows to name, and another phone's longest wait meanwhile; medians of %zu\n",
                rows, rounds);
    std::printf("%-11s %11s %7s %14s %7s\n", "", "first plan", "ratio", "longest wait", "ratio");
    for (size_t p = 0; p < programs.size(); ++p) {
      std::printf("%-11s %8.0f ms %6.2fx %11.0f ms %6.2fx\n", name(p).c_str(), median(plan_ms[p]),
                  median(plan_ms[0]) / median(plan_ms[p]), median(wait_ms[p]), median(wait_ms[0]) / median(wait_ms[p]));
    }
    std::printf("this: longest wait target <= 1000 ms: %s\n", median(wait_ms[0]) <= 1000 ? "met" : "NOT met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_index_names: %s\n", e.what());
    return 1;
  }
  return 0;
}
