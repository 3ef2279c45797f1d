#include "driver.hpp"

#include <type_traits>
#include <utility>

#include "base/log.hpp"

namespace holvane_harness {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_harness";

}  // namespace

Driver::Driver(app::AppCore core, DriverParts parts, std::function<void(bool)> quit)
    : core_(std::move(core)), parts_(std::move(parts)), quit_(std::move(quit)) {}

std::vector<app::Effect> Driver::start(app::event::Started started) {
  std::vector<app::Effect> effects = core_.handle(std::move(started));
  parts_.gate->replace(core_.gate_entries());
  return effects;
}

void Driver::handle(app::Event event) { carry_out(core_.handle(std::move(event))); }

void Driver::tick() {
  const holvane_base::TimePoint now = wall_now();
  handle(app::event::Tick{now, utc_offset_minutes(now), fresh_token()});
}

void Driver::carry_out(std::vector<app::Effect> effects) {
  for (app::Effect& fx : effects) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, app::effect::UpdateGate>) {
            parts_.gate->replace(e.entries);
          } else if constexpr (std::is_same_v<T, app::effect::SaveDevices>) {
            if (auto saved = parts_.store->save(e.snapshot); !saved) {
              const std::string text = saved.error().display();
              log::error(kTarget, "cannot save the paired devices", {{"error", log::ErrorText{text}}});
            }
          } else if constexpr (std::is_same_v<T, app::effect::ProbeDisk>) {
            probe(e);
          } else if constexpr (std::is_same_v<T, app::effect::Render>) {
            show(e.view);
          } else if constexpr (std::is_same_v<T, app::effect::Quit>) {
            quit_(false);
          }
        },
        fx);
  }
}

void Driver::show(const app::ViewModel& view) {
  if (!view.pairing || view.pairing->qr_text.empty() || view.pairing->qr_text == shown_payload_) return;
  shown_payload_ = view.pairing->qr_text;
  print_line(Line{{"event", "payload"}, {"text", shown_payload_}});
}

void Driver::probe(const app::effect::ProbeDisk& probe) {
  auto job = [disk = parts_.disk, loop = parts_.loop, probe, this] {
    auto space = disk->space(probe.folder);
    loop->post([this, result = app::event::DiskProbed{space, probe.device_id, probe.serial}]() mutable { probed(std::move(result)); });
  };
  parts_.short_io->post(std::move(job));
}

void Driver::probed(app::event::DiskProbed result) {
  const uint64_t serial = result.serial;
  handle(std::move(result));
  for (auto it = free_bytes_waits_.begin(); it != free_bytes_waits_.end();) {
    if (it->erase(serial) != 0 && it->empty()) {
      it = free_bytes_waits_.erase(it);
      print_ok("free_bytes");
    } else {
      ++it;
    }
  }
}

void Driver::free_bytes(const nlohmann::json& command) {
  const auto n = command.find("n");
  if (n == command.end() || !n->is_number_unsigned()) {
    print_error("free_bytes", "n must be a whole number of bytes");
    return;
  }
  parts_.disk->set_free_bytes(n->get<uint64_t>());
  std::vector<app::Effect> effects = core_.handle(app::event::CheckDiskAgain{});
  std::set<uint64_t> waiting;
  for (const app::Effect& fx : effects) {
    if (const auto* p = std::get_if<app::effect::ProbeDisk>(&fx)) waiting.insert(p->serial);
  }
  carry_out(std::move(effects));
  if (waiting.empty()) {
    print_ok("free_bytes");
  } else {
    free_bytes_waits_.push_back(std::move(waiting));
  }
}

void Driver::command(std::string_view line) {
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    print_error("", "bad JSON");
    return;
  }
  const auto cmd = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  if (!parsed.is_object() || cmd == parsed.end() || !cmd->is_string()) {
    print_error("", "a command needs a \"cmd\" text");
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "quit") {
    quit_(true);
  } else if (name == "renew") {
    const holvane_base::TimePoint now = wall_now();
    handle(app::event::RenewNow{now, fresh_token()});
    print_ok(name);
  } else if (name == "free_bytes") {
    free_bytes(parsed);
  } else {
    print_error(name, "unknown command");
  }
}

void Driver::shutdown() { carry_out(core_.handle(app::event::Shutdown{})); }

}  // namespace holvane_harness
