// Every received file is one record_file transaction, and every manifest reads the device's rows
// back: 100,000 files over four devices, recorded into a fresh index and read back per device.
// Reports files per second and the size of the index on disk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/index.hpp"

namespace {

namespace fs = std::filesystem;
using holvane_server::index::Index;
using holvane_server::index::IndexedFile;
using holvane_server::sqlite::Connection;
using holvane_server::sqlite::Result;

// Fills a fresh index in a temporary folder with synthetic file rows, one record_file call per
// row, and times either that filling or the reading back of the rows device by device. Both
// benchmarks build their input from the same generators, so each run sees identical devices,
// paths, hashes and sizes. A failed step aborts the process, so no figure comes from a partly
// filled index.
constexpr size_t kFiles = 100'000;
constexpr size_t kDevices = 4;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so after the call the string holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "holvane-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

holvane_core::registry::DeviceId device(size_t n) {
  // Zero-padded to 32 hex digits, so n = 1 gives an id ending in d0d1. The parse result is
  // dereferenced unchecked, so the text must stay a valid id.
  return *holvane_core::registry::DeviceId::parse(fmt::format("{:032x}", 0xd0d0 + n));
}

IndexedFile file(size_t i) {
  const uint64_t mix = (i + 1) * 0x9E3779B97F4A7C15ull;
  // The index i in the name keeps every path distinct although the four digits before it repeat: 0
  // and 1231 both give 0000, but end in 000000 and 001231.
  std::string path = fmt::format("DCIM/Camera/IMG_2025{:04}_{:06}.jpg", i % 1231, i);
  // Four 16-digit groups make a 64-digit hash, distinct per file because the last group is i.
  // Sizes run from 1,000,000 to 8,999,999.
  return IndexedFile{path, path, fmt::format("{:016x}{:016x}{:016x}{:016x}", mix, ~mix, mix >> 7, i),
                     1'000'000 + mix % 8'000'000};
}

std::shared_ptr<Index> open_index(const fs::path& dir) {
  auto index = Index::open(dir);
  if (!index) std::abort();
  return *index;
}

void record_all(Index& index, const std::vector<holvane_core::registry::DeviceId>& devices) {
  for (size_t i = 0; i < kFiles; ++i) {
    // Devices take turns, so files 0, 4, 8 go to the first one and each ends up with 25,000 rows.
    if (!index.record_file(devices[i % kDevices], file(i))) std::abort();
  }
}

uint64_t bytes_on_disk(const fs::path& p) {
  struct stat st {};
  // A file that can't be examined counts as 0, so an absent write-ahead log adds nothing to the
  // sum.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The device's rows, as the planner reads them before each session.
size_t read_device(Index& index, const holvane_core::registry::DeviceId& id) {
  auto rows = index.guarded([&](Connection& conn) -> Result<size_t> {
    auto stmt = conn.prepare_cached("SELECT path, mapped, size, sha256 FROM files WHERE device_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = (*stmt)->bind(1, id.str()); !bound) return std::unexpected(bound.error());
    size_t n = 0;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(row.error());
      // A step without a row is the normal end, and a device with no rows returns 0.
      if (!*row) return n;
      auto path = (*stmt)->text(0);
      auto mapped = (*stmt)->text(1);
      auto size = (*stmt)->size(2);
      auto sha = (*stmt)->text(3);
      if (!path || !mapped || !size || !sha) std::abort();
      benchmark::DoNotOptimize(*path);
      ++n;
    }
  });
  if (!rows) std::abort();
  return *rows;
}

std::vector<holvane_core::registry::DeviceId> all_devices() {
  std::vector<holvane_core::registry::DeviceId> out;
  for (size_t d = 0; d < kDevices; ++d) out.push_back(device(d));
  return out;
}

void BM_RecordFiles(benchmark::State& state) {
  const auto devices = all_devices();
  uint64_t index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    // Declared after the folder, so the index handle is released before the folder is removed.
    auto index = open_index(dir.path());
    state.ResumeTiming();

    record_all(*index, devices);

    state.PauseTiming();
    // Moves the write-ahead log into the database file and empties the log, so that the size
    // measured next doesn't count pages twice.
    auto truncated = index->guarded([](Connection& conn) { return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    if (!truncated) std::abort();
    // Overwritten in each iteration, so the counters report the last index built.
    index_bytes = bytes_on_disk(dir.path() / "index.sqlite") + bytes_on_disk(dir.path() / "index.sqlite-wal");
    index->close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFiles), benchmark::Counter::kIsRate);
  state.counters["index_bytes"] = static_cast<double>(index_bytes);
  state.counters["bytes_per_file"] = static_cast<double>(index_bytes) / kFiles;
}

void BM_ReadBackPerDevice(benchmark::State& state) {
  TempDir dir;
  auto index = open_index(dir.path());
  const auto devices = all_devices();
  record_all(*index, devices);
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& id : devices) total += read_device(*index, id);
    // Four devices with 25,000 rows each must add up to 100,000; a lost or duplicated row stops
    // the run.
    if (total != kFiles) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFiles), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RecordFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBackPerDevice)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
