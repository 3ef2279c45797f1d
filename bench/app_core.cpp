// The core rebuilds the whole view after nearly every event and at least once a second: one view
// and one tick with a full registry of 32 devices must each stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/app.hpp"

namespace {

using namespace holvane_core;
using namespace holvane_core::app;

constexpr int64_t kStart = 1'740'000'000;

TokenBytes token(uint8_t byte) {
  TokenBytes t;
  t.fill(byte);
  return t;
}

DeviceId id_of(int i) {
  std::string text(32, '0');
  text[30] = "0123456789abcdef"[i / 16];
  text[31] = "0123456789abcdef"[i % 16];
  return *DeviceId::parse(text);
}

// A started core with 32 devices, look-alike names among them, each with a measured folder, an
// open session and a too-long alert (expanded to its 20 long paths when asked); a few paused for
// lack of space, one folder whose archive run failed, a pending pair request and, when asked,
// the language menu open on a query.
AppCore full_core(bool menu_open, bool expanded) {
  registry::DeviceRegistry registry;
  for (int i = 0; i < 32; ++i) {
    Fingerprint f;
    f.fill(static_cast<uint8_t>(i + 1));
    registry.devices.push_back(registry::Device{
        .id = id_of(i),
        .name = i % 4 == 0 ? "Pixel" : "Phone " + std::to_string(i),
        .model = "Pixel 8",
        .android_version = "14",
        .kind = protocol::device::DeviceKind::Phone,
        .paired_at = {kStart - 86'400 * i, 0},
        .fingerprint = f,
        .last_seen = holvane_base::TimePoint{kStart - 30 * i, 0},
        .folder = "/home/user/Phones/Phone " + std::to_string(i),
        .folder_size = 1'000'000ull * static_cast<uint64_t>(i),
        .archived_through = archive::ArchivePeriod::parse(i == 0 ? "2024-12" : "2025-01"),
    });
  }
  AppCore core = AppCore::with_registry(std::move(registry));
  core.set_can_open_folders(true);
  core.set_archive_mode(archive::ArchiveMode::Months);
  Fingerprint own;
  own.fill(0xab);
  const std::vector<Effect> start =
      core.handle(event::Started{{"Home", ports::Ipv4{192, 168, 1, 20}}, {kStart, 0}, own, 60, 48230, token(1)});
  for (const Effect& fx : start) {
    if (const auto* archive = std::get_if<effect::ArchiveFolder>(&fx)) {
      core.handle(event::ArchiveFinished{archive->job.folder, archive->job.serial, {archive::ArchiveOutcome::Failed{4}}});
    }
  }
  const std::vector<std::string> paths(25, "DCIM/Camera/" + std::string(150, 'x') + "\u200B.jpg");
  for (int i = 0; i < 32; ++i) {
    const DeviceId id = id_of(i);
    core.handle(event::SyncOpened{id, {kStart + 1, 0}, static_cast<uint64_t>(100 + i), 50});
    core.handle(event::FileReceived{id, {kStart + 1, 0}, static_cast<uint64_t>(100 + i), 20});
    if (i % 8 == 0) {
      core.handle(event::DiskFull{id, "/home/user/Phones/Phone " + std::to_string(i),
                                  1'500'000'000ull - static_cast<uint64_t>(i), 1'000'000'000'000, {kStart + 1, 0}});
    }
    const std::vector<Effect> load = core.handle(event::PathsTooLong{id});
    const uint64_t serial = std::get<effect::LoadTooLong>(load.at(0)).serial;
    core.handle(event::TooLongRowsLoaded{id, TooLongRows{paths, 40, 40}, serial});
    if (expanded) core.handle(event::ToggleTooLong{id});
  }
  Fingerprint phone;
  phone.fill(0x99);
  core.handle(event::PairAttempt{{"Pixel", "Pixel 9", "15", token(1), protocol::device::DeviceKind::Phone}, phone,
                                 {kStart + 1, 0}, token(2), *DeviceId::parse(std::string(32, 'e')), 1});
  if (menu_open) {
    core.handle(event::ToggleLanguageMenu{});
    core.handle(event::LanguageQueryChanged{"e"});
  }
  return core;
}

// Arguments: the language menu open, every too-long alert expanded.
void BM_View(benchmark::State& state) {
  const AppCore core = full_core(state.range(0) != 0, state.range(1) != 0);
  for (auto _ : state) {
    ViewModel v = core.view();
    benchmark::DoNotOptimize(v);
  }
}

void BM_HandleTick(benchmark::State& state) {
  AppCore core = full_core(false, false);
  int64_t now = kStart + 2;
  for (auto _ : state) {
    std::vector<Effect> list = core.handle(event::Tick{{++now, 0}, 60, token(static_cast<uint8_t>(now))});
    benchmark::DoNotOptimize(list);
  }
}

}  // namespace

BENCHMARK(BM_View)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleTick)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
