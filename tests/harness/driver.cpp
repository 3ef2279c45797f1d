/*
 * Feeds events to the core on the UI thread and turns the effects it returns into gate updates,
 * saves, pool jobs and lines on stdout. An event enters through `handle`, its effects leave
 * through `carry_out`, and a probe or an archive run comes back from its pool as a new event
 * posted to the loop. Commands from stdin take the same path, then print an ok or an error line.
 * The dialog, probe and archive bookkeeping has no lock, because it is touched on the UI thread
 * alone. `start` comes first, since it stores the fingerprint that confirmation codes need.
 */
#include "driver.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/protocol/pairing.hpp"
#include "server/archive/run.hpp"

namespace holvane_harness {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_harness";

}  // namespace

Driver::Driver(app::AppCore core, DriverParts parts, std::function<void(bool)> quit)
    : core_(std::move(core)), parts_(std::move(parts)), quit_(std::move(quit)) {}

// Copies the fingerprint before `started` is moved into the core. The gate is filled here, from
// the core's own entries, so it already knows the paired devices when the caller carries out the
// returned effects.
std::vector<app::Effect> Driver::start(app::event::Started started) {
  own_fingerprint_ = started.own_fingerprint;
  std::vector<app::Effect> effects = core_.handle(std::move(started));
  parts_.gate->replace(core_.gate_entries());
  return effects;
}

// Only the two pairing events need work around the core's call, to follow the dialog; every other
// event goes straight through the core and `carry_out`.
void Driver::handle(app::Event event) {
  if (auto* attempt = std::get_if<app::event::PairAttempt>(&event)) {
    pair_attempt(std::move(*attempt));
  } else if (auto* abandoned = std::get_if<app::event::PairAbandoned>(&event)) {
    pair_abandoned(*abandoned);
  } else {
    carry_out(core_.handle(std::move(event)));
  }
}

// The dialog's data is copied first because the core consumes the attempt. If the effects already
// answer this pending id there is nothing to ask the user, and `opening_` stays empty. Otherwise
// the Render among the effects finds `opening_` in `show` and prints the request.
void Driver::pair_attempt(app::event::PairAttempt attempt) {
  Dialog dialog{attempt.pending_id, attempt.request, attempt.fingerprint};
  std::vector<app::Effect> effects = core_.handle(std::move(attempt));
  const bool answered = std::any_of(effects.begin(), effects.end(), [&](const app::Effect& fx) {
    const auto* answer = std::get_if<app::effect::AnswerPair>(&fx);
    return answer != nullptr && answer->pending_id == dialog.pending_id;
  });
  if (!answered) opening_ = std::move(dialog);
  carry_out(std::move(effects));
  // Clears a request that no Render took, for example while another dialog is on screen; left in
  // place, it would be printed by a later, unrelated Render.
  opening_.reset();
}

void Driver::pair_abandoned(app::event::PairAbandoned abandoned) {
  std::vector<app::Effect> effects = core_.handle(abandoned);
  // The core drops only the request on screen, and then renders.
  const bool withdrawn = dialog_ == abandoned.pending_id && !effects.empty();
  // `withdrawn` has to be settled before this call: the Render inside it resets `dialog_`, after
  // which the comparison would fail. An empty `dialog_` equals no id, so an abandoned request that
  // was never on screen prints nothing.
  carry_out(std::move(effects));
  if (withdrawn) print_line(Line{{"event", "pair_abandoned"}, {"pending_id", abandoned.pending_id}});
}

void Driver::tick() {
  // One clock reading serves both the time and the UTC offset, so the two agree even when a tick
  // falls on an offset change.
  const holvane_base::TimePoint now = wall_now();
  handle(app::event::Tick{now, utc_offset_minutes(now), fresh_token()});
}

// Answers to pair requests go last, so a phone hears that it is paired only once the gate and
// the stored list have it.
void Driver::carry_out(std::vector<app::Effect> effects) {
  // Answers are set aside while the other effects run in the core's order, then sent in that same
  // order. An effect type without a branch below does nothing.
  std::vector<app::effect::AnswerPair> answers;
  for (app::Effect& fx : effects) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, app::effect::UpdateGate>) {
            parts_.gate->replace(e.entries);
          } else if constexpr (std::is_same_v<T, app::effect::SaveDevices>) {
            // A failed save is logged and the remaining effects still run.
            if (auto saved = parts_.store->save(e.snapshot); !saved) {
              const std::string text = saved.error().display();
              log::error(kTarget, "cannot save the paired devices", {{"error", log::ErrorText{text}}});
            }
          } else if constexpr (std::is_same_v<T, app::effect::ProbeDisk>) {
            probe(e);
          } else if constexpr (std::is_same_v<T, app::effect::ExpireSession>) {
            parts_.sync->expire_session(e.device_id.str(), e.serial);
          } else if constexpr (std::is_same_v<T, app::effect::ForgetDevice>) {
            forget(std::move(e));
          } else if constexpr (std::is_same_v<T, app::effect::ArchiveFolder>) {
            archive(std::move(e.job));
          } else if constexpr (std::is_same_v<T, app::effect::Render>) {
            show(e.view);
          } else if constexpr (std::is_same_v<T, app::effect::AnswerPair>) {
            // Moves the answer out of `effects`, which `carry_out` owns by value.
            answers.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, app::effect::Quit>) {
            // False marks a quit that the core decided on; the stdin command passes true.
            quit_(false);
          }
        },
        fx);
  }
  for (app::effect::AnswerPair& answer : answers) {
    // The `paired` line is printed before the gate is answered, so it is queued on stdout ahead of
    // anything the phone does as a paired device. It also has to read the outcome before the move
    // below.
    if (const auto* accepted = std::get_if<holvane_core::protocol::device::PairOutcome::Accepted>(&answer.outcome.value)) {
      print_paired(accepted->device_id);
    }
    parts_.gate->answer_pair(answer.pending_id, std::move(answer.outcome));
  }
}

// Finds the fingerprint through the registry, which must therefore already hold the new device. An
// id that is not in the registry prints no line.
void Driver::print_paired(const holvane_core::registry::DeviceId& id) const {
  const auto& devices = core_.registry().devices;
  const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
  if (it == devices.end()) return;
  print_line(Line{{"event", "paired"}, {"device_id", id.str()}, {"fingerprint", holvane_core::protocol::fingerprint_hex(it->fingerprint)}});
}

// Called for each Render, so it prints changes only. The payload is compared with the last one
// printed: texts A, A, B, A give three lines, and an empty text is neither printed nor remembered.
void Driver::show(const app::ViewModel& view) {
  if (view.pairing && !view.pairing->qr_text.empty() && view.pairing->qr_text != shown_payload_) {
    shown_payload_ = view.pairing->qr_text;
    print_line(Line{{"event", "payload"}, {"text", shown_payload_}});
  }
  // A view without a confirmation closes the dialog. A view with one but no `opening_` is a redraw
  // of the dialog already on screen, and leaves `dialog_` as it is.
  if (!view.pair_confirm) {
    dialog_.reset();
  } else if (opening_) {
    // The code is computed from both fingerprints and printed as two zero-padded groups: 7042
    // gives 7 and 42, shown as "007 042".
    const uint32_t code = holvane_core::protocol::pairing::confirmation_code(own_fingerprint_, opening_->fingerprint);
    print_line(Line{{"event", "pair_request"},
                    {"pending_id", opening_->pending_id},
                    {"name", opening_->request.name},
                    {"model", opening_->request.model},
                    {"kind", holvane_core::protocol::device::kind_text(opening_->request.kind)},
                    {"android_version", opening_->request.android_version},
                    {"fingerprint", holvane_core::protocol::fingerprint_hex(opening_->fingerprint)},
                    {"code", fmt::format("{:03} {:03}", code / 1000, code % 1000)}});
    dialog_ = opening_->pending_id;
    opening_.reset();
  }
}

// Asks for the disk space on the short-I/O pool so that a slow disk can't hold up the UI thread,
// then posts the result back to the loop. The job shares ownership of the disk and the loop but
// holds a plain `this`, so the driver must outlive the posted closures.
void Driver::probe(const app::effect::ProbeDisk& probe) {
  auto job = [disk = parts_.disk, loop = parts_.loop, probe, this] {
    auto space = disk->space(probe.folder);
    loop->post([this, result = app::event::DiskProbed{space, probe.device_id, probe.serial}]() mutable { probed(std::move(result)); });
  };
  parts_.short_io->post(std::move(job));
}

// Lets the core handle the result first, so `free_bytes` is acknowledged only after the new
// figures have taken effect. The serial is read before the event is moved.
void Driver::probed(app::event::DiskProbed result) {
  const uint64_t serial = result.serial;
  handle(std::move(result));
  for (auto it = free_bytes_waits_.begin(); it != free_bytes_waits_.end();) {
    // The serial is struck from each waiting set, and a set that this empties is finished. A
    // command waiting for {4, 5} stays after probe 4 and prints its ok after probe 5. A set that
    // didn't hold the serial is left alone.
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
  // Accepts only a JSON integer without a sign: -1, 1.5 and "5" are all refused, and the disk
  // keeps its figure.
  if (n == command.end() || !n->is_number_unsigned()) {
    print_error("free_bytes", "n must be a whole number of bytes");
    return;
  }
  parts_.disk->set_free_bytes(n->get<uint64_t>());
  // Goes to the core directly instead of through `handle`, because the serials of the probes must
  // be read from the effects before `carry_out` consumes them.
  std::vector<app::Effect> effects = core_.handle(app::event::CheckDiskAgain{});
  std::set<uint64_t> waiting;
  for (const app::Effect& fx : effects) {
    if (const auto* p = std::get_if<app::effect::ProbeDisk>(&fx)) waiting.insert(p->serial);
  }
  carry_out(std::move(effects));
  // With no probe to wait for, the ok is due now. Otherwise the set can be added after
  // `carry_out`, since a probe's result is handled by the same UI thread that is still busy here.
  if (waiting.empty()) {
    print_ok("free_bytes");
  } else {
    free_bytes_waits_.push_back(std::move(waiting));
  }
}

void Driver::command(std::string_view line) {
  // Parsing with exceptions off turns bad input into a discarded value, so a broken line costs one
  // error line and the harness goes on.
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    print_error("", "bad JSON");
    return;
  }
  const auto cmd = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  // The order of the tests matters: `cmd` is dereferenced only after the value is known to be an
  // object that has the key.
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
    // The ok means that the core has handled the event, not that it changed anything; `allow` and
    // `deny` print it even with no request on screen.
    print_ok(name);
  } else if (name == "allow") {
    handle(app::event::AllowPair{});
    print_ok(name);
  } else if (name == "deny") {
    handle(app::event::DenyPair{});
    print_ok(name);
  } else if (name == "free_bytes") {
    free_bytes(parsed);
  } else if (name == "set_folder") {
    set_folder(parsed);
  } else if (name == "remove") {
    remove(parsed);
  } else {
    print_error(name, "unknown command");
  }
}

namespace {

// Gives nothing for a missing id, an id that isn't text, or text that `DeviceId::parse` refuses,
// so callers need a single test.
std::optional<holvane_core::registry::DeviceId> device_id_of(const nlohmann::json& command) {
  const auto it = command.find("device_id");
  if (it == command.end() || !it->is_string()) return std::nullopt;
  return holvane_core::registry::DeviceId::parse(it->get_ref<const std::string&>());
}

}  // namespace

// As the folder chooser would answer for the device.
void Driver::set_folder(const nlohmann::json& command) {
  const auto id = device_id_of(command);
  const auto folder = command.find("folder");
  if (!id || folder == command.end() || !folder->is_string()) {
    print_error("set_folder", "set_folder needs a device_id and a folder");
    return;
  }
  // Feeds the chosen folder in as a finished choice, without opening a chooser.
  handle(app::event::FolderPicked{*id, std::filesystem::path(folder->get_ref<const std::string&>())});
  print_ok("set_folder");
}

// As the user would: the devices list, the device's remove button, then the confirmation.
void Driver::remove(const nlohmann::json& command) {
  const auto id = device_id_of(command);
  if (!id) {
    print_error("remove", "remove needs a device_id");
    return;
  }
  const holvane_base::TimePoint now = wall_now();
  // The three events must keep this order: ConfirmRemove carries no id, so AskRemove has to name
  // the device before it.
  handle(app::event::BackToDevices{now, fresh_token()});
  handle(app::event::AskRemove{*id});
  handle(app::event::ConfirmRemove{});
  print_ok("remove");
}

// Forgetting a removed device's rows and partial files blocks; it runs on the short-I/O pool.
void Driver::forget(app::effect::ForgetDevice forget) {
  // Captures the sync context but not `this`, so the job doesn't depend on the driver. Nothing is
  // posted back: a failure is only logged.
  parts_.short_io->post([sync = parts_.sync, forget = std::move(forget)] {
    if (auto done = sync->forget_device(forget.device_id, forget.folder); !done) {
      const std::string text = done.error().display();
      log::warn(kTarget, "cannot forget the received files of a removed device",
                {{"device_id", forget.device_id.str()}, {"error", log::ErrorText{text}}});
    }
  });
}

// As the shell's archive worker: one run at a time on the long-work pool, in effect order; the
// answer goes back to the core on the UI thread.
void Driver::archive(holvane_core::archive::ArchiveJob job) {
  archive_queue_.push_back(std::move(job));
  // While a run is in progress the job just waits in the queue; `archived` starts the next one.
  if (!archiving_) start_archive();
}

// Takes the oldest job and sets `archiving_` before posting, which keeps a second run from
// starting until `archived` clears the flag on the UI thread.
void Driver::start_archive() {
  if (archive_queue_.empty()) return;
  holvane_core::archive::ArchiveJob job = std::move(archive_queue_.front());
  archive_queue_.pop_front();
  archiving_ = true;
  auto work = [shared = parts_.sync->shared(), loop = parts_.loop, job = std::move(job), this] {
    // Starts as a failure, so a run that throws still reports an outcome. The ArchiveFinished
    // event is posted either way; without it `archiving_` would stay set and the queue would stop.
    holvane_core::archive::ArchiveOutcome outcome{holvane_core::archive::ArchiveOutcome::Failed{5}};
    try {
      outcome = holvane_server::archive::run(job, *shared);
    } catch (...) {
      log::error(kTarget, "archiving a download folder panicked");
    }
    loop->post([this, finished = app::event::ArchiveFinished{job.folder, job.serial, outcome}]() mutable {
      archived(std::move(finished));
    });
  };
  // If the pool doesn't take the work, no ArchiveFinished will follow, so the flag is cleared here
  // to let a later job start.
  if (!parts_.long_work->post(std::move(work))) archiving_ = false;
}

void Driver::archived(app::event::ArchiveFinished finished) {
  nlohmann::ordered_json outcome;
  // Builds the JSON before `finished` is moved into the core; it is printed only after the core
  // has handled the event.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, holvane_core::archive::ArchiveOutcome::Archived>) {
          outcome = {{"variant", "archived"}, {"files", o.files},     {"bytes", o.bytes},
                     {"kept", o.kept},        {"skipped", o.skipped}, {"cleared", o.cleared}};
        } else if constexpr (std::is_same_v<T, holvane_core::archive::ArchiveOutcome::NothingToArchive>) {
          outcome = {{"variant", "nothing"}, {"skipped", o.skipped}, {"kept", o.kept}, {"cleared", o.cleared}};
        } else {
          outcome = {{"variant", "failed"}, {"code", o.reason}, {"reason", holvane_server::archive::reason_text(o.reason)}};
        }
      },
      finished.outcome.value);
  const uint64_t serial = finished.serial;
  handle(std::move(finished));
  print_line(Line{{"event", "archive_finished"}, {"serial", serial}, {"outcome", std::move(outcome)}});
  // Cleared only now, so a new ArchiveFolder effect from the `handle` call above was queued behind
  // the waiting jobs instead of starting ahead of them.
  archiving_ = false;
  start_archive();
}

// The core drops a pending request without an answer at shutdown; its wait ends Unavailable.
void Driver::shutdown() {
  // The effects of Shutdown run first, so an answer among them still reaches its request; dropping
  // the rest afterwards ends them as Unavailable.
  carry_out(core_.handle(app::event::Shutdown{}));
  parts_.gate->drop_pending_pairs();
}

}  // namespace holvane_harness
