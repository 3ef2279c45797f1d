// Reading and planning a large manifest: 100,000 entries in about 30 MiB of JSON, planned against
// an index that already holds half of them. Peak heap use is counted by a replaced global
// allocator and reported per run, as bytes and as a multiple of the body size. BM_ReadAndPlan
// also parses the same body with nlohmann::json::parse in every iteration, outside its own timing,
// and reports its time as a ratio to that reference. BM_PlanAgainstIndex runs the server's plan
// against real index files, one where the device holds 200,000 rows (half of the manifest among
// them) and one where it holds none, and prints its goals with their targets. BM_RowsAgainstMemory
// times the plan's first stage, where the index is asked about the manifest's paths and names,
// against the same stage planned in memory as the tests' reference planner does it: every row of
// the device read and planned with plan_session, every row's name claimed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/unicode.hpp"
#include "core/protocol/sync.hpp"
#include "server/folder.hpp"
#include "server/index.hpp"
#include "server/index/rows.hpp"
#include "server/sync/plan.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n, size_t align = 0) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

namespace sync = holvane_core::protocol::sync;

constexpr size_t kEntries = 100'000;

std::string sha_of(size_t i) { return fmt::format("{:064x}", i * 0x9E3779B97F4A7C15ull); }

// Phone paths of realistic shape, padded so that the body comes to about 30 MiB. Every 50th name
// is non-ASCII (decomposed, so normalisation works), every 100th differs from another only in case,
// and every 500th lies in a hidden folder.
struct Fixture {
  std::string body;
  sync::Manifest manifest;
  std::vector<sync::IndexedFile> files;
  std::vector<sync::PartRecord> parts;

  Fixture() {
    std::vector<sync::ManifestEntry> entries;
    entries.reserve(kEntries);
    const std::string pad(130, 'x');
    for (size_t i = 0; i < kEntries; ++i) {
      std::string dir = fmt::format("DCIM/Camera {:03}/Trip to the mountains, summer {}", i / 1000, 2000 + i / 5000);
      if (i % 500 == 7) dir = ".thumbnails/" + dir;
      std::string name = fmt::format("IMG_{:08}_{}", i, pad);
      if (i % 50 == 3) name = fmt::format("Cafe\xCC\x81 \xCE\xA3\xCE\xB1\xCF\x82 {:08}_{}", i, pad);
      if (i % 100 == 1) name = fmt::format("IMG_{:08}_{}", i - 1, pad), name[0] = 'i';
      entries.push_back({dir + "/" + name + ".jpg", 1'000'000 + i, 1'600'000'000 + static_cast<int64_t>(i), sha_of(i)});
    }
    body.reserve(entries.size() * 330);
    body += R"({"files":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (i > 0) body += ',';
      fmt::format_to(std::back_inserter(body), R"({{"path":"{}","size":{},"mtime":{},"sha256":"{}"}})", e.path, e.size, e.mtime,
                     e.sha256);
    }
    body += R"(],"remaining":0,"accepts_deferred":true})";

    for (size_t i = 0; i < kEntries; i += 2) {
      files.push_back({entries[i].path, entries[i].path, entries[i].sha256, entries[i].size});
    }
    for (size_t i = 1; i < kEntries; i += 100) {
      parts.push_back({entries[i].path, entries[i].path, entries[i].sha256, entries[i].size});
    }
    manifest = *sync::read_manifest(body);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Runs `work` once per iteration and reports the largest heap growth over the iterations.
template <typename Work>
void measure(benchmark::State& state, Work work) {
  const Fixture& f = fixture();
  size_t peak_growth = 0;
  for (auto _ : state) {
    const size_t base = g_live.load();
    g_peak.store(base);
    work(f);
    peak_growth = std::max(peak_growth, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["body_MiB"] = static_cast<double>(f.body.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
  state.counters["peak_per_body"] = static_cast<double>(peak_growth) / static_cast<double>(f.body.size());
}

void BM_ReadManifest(benchmark::State& state) {
  measure(state, [](const Fixture& f) {
    auto m = sync::read_manifest(f.body);
    benchmark::DoNotOptimize(m);
  });
}

void BM_PlanSession(benchmark::State& state) {
  measure(state, [](const Fixture& f) {
    auto plan = sync::plan_session(f.manifest.files, f.files, f.parts);
    benchmark::DoNotOptimize(plan);
  });
}

// Read, checked and planned, then answered; timed in parts against the reference parse.
void BM_ReadAndPlan(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = fixture();
  Clock::duration reference{}, read_plan{}, reply_time{};
  size_t peak_growth = 0, plan_peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each side starts from a heap whose freed chunks are merged, so neither pays for merging
    // what the other freed.
    malloc_trim(0);
    {
      const auto t0 = Clock::now();
      auto json = nlohmann::json::parse(f.body);
      reference += Clock::now() - t0;
      benchmark::DoNotOptimize(json);
    }
    malloc_trim(0);
    state.ResumeTiming();

    const size_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = Clock::now();
    auto m = sync::read_manifest(f.body);
    auto plan = sync::plan_session_taking(std::move(m->files), f.files, f.parts);
    const auto t1 = Clock::now();
    plan_peak_growth = std::max(plan_peak_growth, g_peak.load() - base);
    sync::ManifestReply reply{std::string(32, '0')};
    for (const auto& p : plan.files) {
      if (p.needed) reply.needed.push_back({p.path, 0});
    }
    reply.refused = std::move(plan.refused);
    auto out = sync::write_reply(reply);
    benchmark::DoNotOptimize(out);
    reply_time += Clock::now() - t1;
    read_plan += t1 - t0;
    peak_growth = std::max(peak_growth, g_peak.load() - base);
  }
  const double body = static_cast<double>(f.body.size());
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["body_MiB"] = body / (1 << 20);
  state.counters["json_parse_ms"] = ms(reference);
  state.counters["read_plan_ms"] = ms(read_plan);
  state.counters["reply_ms"] = ms(reply_time);
  state.counters["read_plan_per_parse"] = ms(read_plan) / ms(reference);
  state.counters["with_reply_per_parse"] = (ms(read_plan) + ms(reply_time)) / ms(reference);
  state.counters["read_plan_peak_per_body"] = static_cast<double>(plan_peak_growth) / body;
  state.counters["peak_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
  state.counters["peak_per_body"] = static_cast<double>(peak_growth) / body;
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeldRows = 200'000;

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A data folder whose index holds `rows` rows of the device (the even entries of the manifest,
// then older photos), beside an empty download folder; removed at the end.
class Device {
 public:
  Device(const Fixture& f, size_t rows) {
    char name[] = "/tmp/bench-plan.XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = name;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "dl");
    index_ = *holvane_server::index::Index::open(root_ / "data");
    data_id_ = *holvane_server::folder::identity_of(root_ / "data");
    auto filled = index_->guarded([&](holvane_server::sqlite::Connection& conn) -> holvane_server::sqlite::Result<void> {
      auto tx = holvane_server::sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto insert = conn.prepare(holvane_server::index::kRecordFileSql);
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (size_t i = 0; i < rows; ++i) {
        sync::IndexedFile row = f.files[i % f.files.size()];
        if (i >= f.files.size()) {
          row.path = fmt::format("DCIM/Camera {}/IMG_{:08}.jpg", 2015 + i / 40'000, i);
          row.mapped = row.path;
        }
        insert->reset();
        HOLVANE_TRY(holvane_server::index::run_with_file(*insert, device_, row));
      }
      return tx->commit();
    });
    if (!filled) throw std::runtime_error(filled.error().display());
    // A plan of one file first: what the index does once for rows written in bulk stays out of
    // the figures.
    sync::Manifest one;
    one.files.push_back(f.manifest.files.front());
    run(std::move(one));
  }
  ~Device() {
    index_->close();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  struct Run {
    double ms = 0;
    size_t peak = 0;
    // Resident memory when the plan has returned, its answer still held, minus before it; and
    // the growth of the live heap over the same time (the answer, which the session keeps, less
    // the manifest the plan consumed). What lies beyond that is freed memory kept from the system.
    ptrdiff_t resident = 0;
    ptrdiff_t answer = 0;
  };

  Run plan(const Fixture& f) { return run(f.manifest); }

  // The first stage of the plan, its rows and names looked up in the index, and the same stage
  // in memory; each in ms, from a copy of the manifest's entries.
  double rows_ms(const Fixture& f) {
    return timed(f, [&](std::vector<sync::ManifestEntry>&& entries) {
      auto rows = holvane_server::sync::plan_rows(*index_, device_, std::move(entries));
      if (!rows) throw std::runtime_error("the plan failed");
      return std::move(*rows);
    });
  }
  double memory_ms(const Fixture& f) {
    return timed(f, [&](std::vector<sync::ManifestEntry>&& entries) { return in_memory(std::move(entries)); });
  }

 private:
  Run run(sync::Manifest manifest) {
    holvane_server::sync::AdoptionBudget budget;
    budget.deadline = Clock::now() + std::chrono::minutes(5);
    Run out;
    malloc_trim(0);
    const size_t resident_before = resident_bytes();
    const size_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = Clock::now();
    auto planned = holvane_server::sync::plan(*index_, data_id_, device_, {}, root_ / "dl", std::move(manifest), budget,
                                              [] { return true; }, std::nullopt);
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.peak = g_peak.load() - base;
    out.resident = static_cast<ptrdiff_t>(resident_bytes()) - static_cast<ptrdiff_t>(resident_before);
    out.answer = static_cast<ptrdiff_t>(g_live.load()) - static_cast<ptrdiff_t>(base);
    if (!planned) throw std::runtime_error("the plan failed");
    benchmark::DoNotOptimize(planned);
    return out;
  }

  // Times `stage` on a copy of the manifest's entries. The first plan's outcome is kept, and
  // every later one, of either stage, must equal it.
  template <typename Stage>
  double timed(const Fixture& f, Stage stage) {
    std::vector<sync::ManifestEntry> entries = f.manifest.files;
    malloc_trim(0);
    const auto t0 = Clock::now();
    holvane_server::sync::RowPlan rows = stage(std::move(entries));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::string outcome;
    for (const auto& file : rows.session.files) {
      fmt::format_to(std::back_inserter(outcome), "{}\t{}\t{}\n", file.path, file.mapped, file.needed);
    }
    for (const auto& refused : rows.session.refused) {
      fmt::format_to(std::back_inserter(outcome), "{}\t{}\n", refused.path, refused.reason);
    }
    if (outcome_.empty()) {
      outcome_ = std::move(outcome);
    } else if (outcome != outcome_) {
      throw std::runtime_error("the index and memory plans differ");
    }
    return ms;
  }

  // The stage as planning in memory ran it: every row of the device read, the reference planner,
  // and every row's name claimed.
  holvane_server::sync::RowPlan in_memory(std::vector<sync::ManifestEntry>&& entries) {
    auto files = index_->guarded([&](holvane_server::sqlite::Connection& conn)
                                     -> holvane_server::sqlite::Result<std::vector<sync::IndexedFile>> {
      auto stmt = conn.prepare_cached("SELECT path, mapped, size, sha256 FROM files WHERE device_id = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      holvane_server::sqlite::Statement& s = **stmt;
      HOLVANE_TRY(s.bind(1, device_.str()));
      std::vector<sync::IndexedFile> out;
      for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto file = holvane_server::index::content_row<sync::IndexedFile>(s);
        if (!file) return std::unexpected(std::move(file.error()));
        out.push_back(std::move(*file));
      }
      return out;
    });
    auto parts = index_->parts(device_);
    if (!files || !parts) throw std::runtime_error("cannot read the rows");
    holvane_server::sync::RowPlan out;
    out.parts = std::move(*parts);
    out.session = sync::plan_session_taking(std::move(entries), *files, out.parts);
    out.candidates = sync::adoption_candidates(out.session.files);
    out.claimed.reserve(files->size() + out.candidates.size());
    for (const auto& row : *files) out.claimed.insert(holvane_base::unicode::to_lower(row.mapped));
    for (const auto* candidate : out.candidates) out.claimed.insert(holvane_base::unicode::to_lower(candidate->mapped));
    return out;
  }

  std::string outcome_;
  fs::path root_;
  std::shared_ptr<holvane_server::index::Index> index_;
  holvane_server::folder::FolderIdentity data_id_;
  const holvane_core::registry::DeviceId device_ = *holvane_core::registry::DeviceId::parse(std::string(32, 'a'));
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void BM_PlanAgainstIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  Device held(f, kHeldRows);
  Device none(f, 0);
  std::vector<double> held_ms, none_ms;
  size_t peak = 0;
  Device::Run first{};
  for (auto _ : state) {
    // Alternating, so that drift on a loaded machine falls on both sides.
    const Device::Run h = held.plan(f);
    const Device::Run n = none.plan(f);
    held_ms.push_back(h.ms);
    none_ms.push_back(n.ms);
    peak = std::max(peak, h.peak);
    // The first plan against the held index is the one that can keep what it took.
    if (held_ms.size() == 1) first = h;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ratio = median(held_ms) / median(none_ms);
  const double per_body = static_cast<double>(peak) / static_cast<double>(f.body.size());
  const double resident_mib = static_cast<double>(first.resident) / (1 << 20);
  const double answer_mib = static_cast<double>(static_cast<ptrdiff_t>(first.answer)) / (1 << 20);
  const double kept_mib = resident_mib - answer_mib;
  state.counters["held_ms"] = median(held_ms);
  state.counters["none_ms"] = median(none_ms);
  state.counters["held_per_none"] = ratio;
  state.counters["peak_per_body"] = per_body;
  state.counters["resident_MiB"] = resident_mib;
  state.counters["kept_MiB"] = kept_mib;
  std::fprintf(stderr,
               "plan of %zu entries, device holding %zu rows over holding none: %.0f ms / %.0f ms = %.2fx "
               "(target <= 1.50x: %s)\n"
               "peak heap of the plan against %zu rows over the manifest body: %.2fx (target <= 2.50x: %s)\n"
               "resident memory after the first plan against %zu rows minus before it: %+.1f MiB (target <= 16 MiB: "
               "%s), of which the live heap (its answer less the manifest) %+.1f MiB and freed but kept %+.1f MiB\n",
               f.manifest.files.size(), kHeldRows, median(held_ms), median(none_ms), ratio, verdict(ratio <= 1.5),
               kHeldRows, per_body, verdict(per_body <= 2.5), kHeldRows, resident_mib, verdict(resident_mib <= 16),
               answer_mib, kept_mib);
}

void BM_RowsAgainstMemory(benchmark::State& state) {
  const Fixture& f = fixture();
  Device held(f, kHeldRows);
  Device none(f, 0);
  std::vector<double> held_index, held_memory, none_index, none_memory;
  for (auto _ : state) {
    // Alternating, so that drift on a loaded machine falls on every side.
    held_index.push_back(held.rows_ms(f));
    held_memory.push_back(held.memory_ms(f));
    none_index.push_back(none.rows_ms(f));
    none_memory.push_back(none.memory_ms(f));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double held_ratio = median(held_index) / median(held_memory);
  const double none_ratio = median(none_index) / median(none_memory);
  state.counters["held_index_ms"] = median(held_index);
  state.counters["held_memory_ms"] = median(held_memory);
  state.counters["none_index_ms"] = median(none_index);
  state.counters["none_memory_ms"] = median(none_memory);
  state.counters["held_index_per_memory"] = held_ratio;
  state.counters["none_index_per_memory"] = none_ratio;
  for (const auto& [rows, index_ms, memory_ms, ratio] :
       {std::tuple{kHeldRows, median(held_index), median(held_memory), held_ratio},
        std::tuple{size_t{0}, median(none_index), median(none_memory), none_ratio}}) {
    std::fprintf(stderr,
                 "rows and names of a plan of %zu entries, device holding %zu rows, looked up in the index over "
                 "planned in memory: %.0f ms / %.0f ms = %.2fx (target <= 1.10x: %s)\n",
                 f.manifest.files.size(), rows, index_ms, memory_ms, ratio, verdict(ratio <= 1.1));
  }
}

}  // namespace

BENCHMARK(BM_RowsAgainstMemory)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PlanAgainstIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndPlan)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
