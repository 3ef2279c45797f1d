// Catalogue lookups must not allocate; the formatting functions build one new text each.
// Every operator new of the program is counted, and the count per iteration is reported.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"

namespace {
// Replaces the program's global operator new with one that adds to a single counter, which
// run_counted reads before and after each call of a benchmark body. Lookup benchmarks pass true
// and turn into errors if the sum is not zero; the formatting ones pass false and only report it.
// The counter is shared by all threads and never reset, so only differences between two reads mean
// anything.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete must hand it to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace holvane_core::i18n;

namespace {

// Reports the allocations per iteration; a lookup benchmark fails when there was any.
template <typename Body>
void run_counted(benchmark::State& state, bool must_not_allocate, Body body) {
  uint64_t allocations = 0;
  for (auto _ : state) {
    // Reading right around the body keeps allocations made by the benchmark loop itself out of the
    // sum.
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    body();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  // kAvgIterations divides by the iteration count: 3,000 allocations in 1,000 iterations show as
  // 3.
  state.counters["allocations_per_iteration"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (must_not_allocate && allocations != 0) state.SkipWithError("a catalogue lookup allocated");
}

// Every entry of every language, by table and by text().
void BM_LookupAllEntries(benchmark::State& state) {
  run_counted(state, true, [] {
    for (Lang lang : kAllLangs) {
      const Catalog& cat = catalog(lang);
      for (size_t i = 0; i < kEntryCount; ++i) {
        benchmark::DoNotOptimize(cat[i].data());
        benchmark::DoNotOptimize(text(lang, i).size());
      }
    }
  });
}
BENCHMARK(BM_LookupAllEntries);

void BM_LookupTriple(benchmark::State& state) {
  run_counted(state, true, [] {
    for (Lang lang : kAllLangs) {
      const PluralTriple forms = triple(lang, entry::too_long_message_one);
      benchmark::DoNotOptimize(forms.other.data());
    }
  });
}
BENCHMARK(BM_LookupTriple);

void BM_FillRemoveNamed(benchmark::State& state) {
  run_counted(state, false, [] {
    benchmark::DoNotOptimize(fill(text(Lang::Ru, entry::remove_named), {{"name", "Pixel 8 Pro"}}));
  });
}
BENCHMARK(BM_FillRemoveNamed);

void BM_PluralDevices(benchmark::State& state) {
  run_counted(state, false, [] {
    // The largest count has 20 digits, the longest number a 64-bit value can put into the text.
    benchmark::DoNotOptimize(plural(Lang::Ru, triple(Lang::Ru, entry::device_count_one), UINT64_MAX));
  });
}
BENCHMARK(BM_PluralDevices);

void BM_RelativeDate(benchmark::State& state) {
  run_counted(state, false, [] {
    benchmark::DoNotOptimize(holvane_core::dates::format_relative_in(Lang::En, 1'700'000'000, 1'741'217'400, 60));
  });
}
BENCHMARK(BM_RelativeDate);

void BM_JoinFourNames(benchmark::State& state) {
  // Built outside the counted body, so these strings do not add to the result.
  const std::vector<std::string> names = {"Pixel 8 Pro", "Galaxy Tab S9", "Moto G84", "Xperia 10 V"};
  run_counted(state, false, [&] { benchmark::DoNotOptimize(join_names(Lang::En, names)); });
}
BENCHMARK(BM_JoinFourNames);

}  // namespace

BENCHMARK_MAIN();
