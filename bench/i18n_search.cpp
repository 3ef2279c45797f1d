// The language menu's search runs on every keystroke while the view is rebuilt: one search over
// all 11 languages, with highlights, must stay in microseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "core/i18n/languages.hpp"

namespace {

using holvane_core::i18n::search_languages;

void run(benchmark::State& state, const std::string& query) {
  search_languages(query);  // builds the folded name table once
  for (auto _ : state) {
    auto rows = search_languages(query);
    benchmark::DoNotOptimize(rows);
  }
}

void BM_SearchEmpty(benchmark::State& state) { run(state, ""); }
void BM_SearchOneLetter(benchmark::State& state) { run(state, "e"); }
void BM_SearchAccented(benchmark::State& state) { run(state, "Fran\u00C7"); }
void BM_SearchTag(benchmark::State& state) { run(state, "pt-pt"); }
void BM_SearchDevanagari(benchmark::State& state) { run(state, "\u0926"); }
void BM_SearchCyrillic(benchmark::State& state) { run(state, "\u0420\u0443\u0441"); }
void BM_SearchLongNoMatch(benchmark::State& state) {
  run(state, "\u00C9" + std::string(62, 'x') + "\u00E9");  // 64 characters, the longest query kept
}

}  // namespace

BENCHMARK(BM_SearchEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchOneLetter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchAccented)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchTag)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchDevanagari)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchLongNoMatch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
