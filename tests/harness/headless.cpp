#include "headless.hpp"

#include <signal.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include <QtCore/QCoreApplication>
#include <fmt/format.h>

#include "core/protocol.hpp"
#include "desktop/jobs/pick.hpp"
#include "server/archive/run.hpp"

namespace holvane_harness {

using holvane_core::protocol::fingerprint_hex;
using holvane_core::protocol::device::PairOutcome;

namespace {

// The texts of the folder-choice refusals, by reason byte.
std::string refusal_text(uint8_t reason) {
  using holvane_desktop::jobs::FolderRefusal;
  // A byte past the last enumerator has no text of its own, so its number is printed instead of
  // being cast to a refusal that doesn't exist.
  if (reason > static_cast<uint8_t>(FolderRefusal::NotWritable)) return fmt::format("refused ({})", reason);
  return std::string(holvane_desktop::jobs::refusal_text(static_cast<FolderRefusal>(reason)));
}

// Each variant has its own set of fields, and the ordered JSON type keeps them in the order
// written here.
nlohmann::ordered_json outcome_json(const holvane_core::archive::ArchiveOutcome& outcome) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, holvane_core::archive::ArchiveOutcome::Archived>) {
          out = {{"variant", "archived"}, {"files", o.files},     {"bytes", o.bytes},
                 {"kept", o.kept},        {"skipped", o.skipped}, {"cleared", o.cleared}};
        } else if constexpr (std::is_same_v<T, holvane_core::archive::ArchiveOutcome::NothingToArchive>) {
          out = {{"variant", "nothing"}, {"skipped", o.skipped}, {"kept", o.kept}, {"cleared", o.cleared}};
        } else {
          out = {{"variant", "failed"}, {"code", o.reason}, {"reason", holvane_server::archive::reason_text(o.reason)}};
        }
      },
      outcome.value);
  return out;
}

}  // namespace

// Prints a payload only when it is non-empty and differs from the last one printed, so redraws are
// silent. A pair request is printed once, when `opening_` is set and the view asks for
// confirmation; the code is taken from the view as the user would see it.
void HarnessView::render(const app::ViewModel& view) {
  if (view.pairing && !view.pairing->qr_text.empty() && view.pairing->qr_text != shown_payload_) {
    shown_payload_ = view.pairing->qr_text;
    print_line(Line{{"event", "payload"}, {"text", shown_payload_}});
  }
  if (!view.pair_confirm) {
    dialog_.reset();
  } else if (opening_) {
    print_line(Line{{"event", "pair_request"},
                    {"pending_id", opening_->pending_id},
                    {"name", opening_->request.name},
                    {"model", opening_->request.model},
                    {"kind", holvane_core::protocol::device::kind_text(opening_->request.kind)},
                    {"android_version", opening_->request.android_version},
                    {"fingerprint", fingerprint_hex(opening_->fingerprint)},
                    {"code", view.pair_confirm->code}});
    // From here the request counts as the dialog on screen, which is what an abandoned request is
    // compared with.
    dialog_ = opening_->pending_id;
    opening_.reset();
  }
}

// Pushes exactly one frame for every event, even one without a branch here, since `after` pops one
// each time. What `after` will need is copied now, because it isn't given the event.
void HarnessView::before(const app::Event& event) {
  Frame frame;
  using K = Frame::Kind;
  if (const auto* attempt = std::get_if<app::event::PairAttempt>(&event)) {
    frame = {.kind = K::Attempt, .id = attempt->pending_id};
    opening_ = Dialog{attempt->pending_id, attempt->request, attempt->fingerprint};
    // Kept apart from `opening_`, as the user's answer may come with a much later event and the
    // `paired` line needs this fingerprint then.
    attempts_[attempt->pending_id] = attempt->fingerprint;
  } else if (const auto* abandoned = std::get_if<app::event::PairAbandoned>(&event)) {
    frame = {.kind = K::Abandoned, .id = abandoned->pending_id};
  } else if (const auto* finished = std::get_if<app::event::ArchiveFinished>(&event)) {
    frame = {.kind = K::Archive, .id = finished->serial, .outcome = outcome_json(finished->outcome)};
  } else if (const auto* picked = std::get_if<app::event::FolderPicked>(&event)) {
    frame = {.kind = K::Picked, .device = picked->device_id, .has_folder = picked->folder.has_value()};
  } else if (const auto* checked = std::get_if<app::event::FolderChecked>(&event)) {
    frame = {.kind = K::Checked, .device = checked->device_id, .reason = checked->reason};
  } else if (const auto* probed = std::get_if<app::event::DiskProbed>(&event)) {
    frame = {.kind = K::Probe, .id = probed->serial};
  } else if (const auto* skipped = std::get_if<app::event::ProbeAbandoned>(&event)) {
    frame = {.kind = K::Probe, .id = skipped->serial};
  } else if (const auto* saved = std::get_if<app::event::DevicesSaved>(&event)) {
    // Only the changes: the first failed save of devices.json, and the first save after failures.
    if (saved->saved == save_failing_) {
      // The test above is true only when the state flips. With `save_failing_` false, a failed
      // save prints `save_failed`, further failures print nothing, and the next good save prints
      // `saved`.
      save_failing_ = !saved->saved;
      print_line(Line{{"event", saved->saved ? "saved" : "save_failed"}});
    }
  } else if (std::holds_alternative<app::event::ChooseFolder>(event)) {
    frame = {.kind = K::ChooseFolder};
    // Reset for each ChooseFolder; `handled` sets it again only if the core really answers with a
    // PickFolder effect.
    dialog_opened_ = false;
  }
  frames_.push_back(std::move(frame));
}

// Reads the effects against the innermost frame, the one for the event just handled.
void HarnessView::handled(const std::vector<app::Effect>& effects) {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  for (const app::Effect& fx : effects) {
    if (const auto* answer = std::get_if<app::effect::AnswerPair>(&fx)) {
      // An attempt answered at once needs no dialog, so the request is taken back before a render
      // can print it. An answer to some other id leaves it alone.
      if (frame.kind == Frame::Kind::Attempt && answer->pending_id == frame.id) opening_.reset();
      if (const auto* accepted = std::get_if<PairOutcome::Accepted>(&answer->outcome.value)) {
        if (const auto it = attempts_.find(answer->pending_id); it != attempts_.end()) {
          print_line(Line{{"event", "paired"}, {"device_id", accepted->device_id.str()}, {"fingerprint", fingerprint_hex(it->second)}});
        }
      }
      // Any answer ends the attempt, so refused ones are forgotten too; only an accepted one has
      // printed a line.
      attempts_.erase(answer->pending_id);
    } else if (const auto* probe = std::get_if<app::effect::ProbeDisk>(&fx)) {
      // Serials are gathered only while `collecting_` is set, so probes the core starts at other
      // times don't join a command's wait.
      if (collecting_) collected_.insert(probe->serial);
    } else if (std::holds_alternative<app::effect::PickFolder>(fx)) {
      if (frame.kind == Frame::Kind::ChooseFolder) dialog_opened_ = true;
    }
  }
  // Decided here because the render that follows clears `dialog_`. An abandoned request counts as
  // withdrawn only if it was on screen and the core reacted with at least one effect.
  if (frame.kind == Frame::Kind::Abandoned) frame.withdrawn = dialog_ == frame.id && !effects.empty();
}

void HarnessView::after() {
  if (frames_.empty()) return;
  // The frame is moved out and popped before anything is printed, so the stack is already back at
  // the outer event.
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  switch (frame.kind) {
    // If no render took the request, it must not stay behind to be printed by a later one.
    case Frame::Kind::Attempt: opening_.reset(); break;
    case Frame::Kind::Abandoned:
      attempts_.erase(frame.id);
      if (frame.withdrawn) print_line(Line{{"event", "pair_abandoned"}, {"pending_id", frame.id}});
      break;
    case Frame::Kind::Archive:
      print_line(Line{{"event", "archive_finished"}, {"serial", frame.id}, {"outcome", std::move(frame.outcome)}});
      break;
    case Frame::Kind::Picked:
      // A picked folder finishes the command with ok, while an empty choice is reported as a
      // cancelled dialog.
      finish_folder(*frame.device, frame.has_folder ? std::nullopt : std::optional<std::string>("the folder dialog was cancelled"));
      break;
    // A FolderChecked event finishes the command as an error, with its reason byte turned into
    // text.
    case Frame::Kind::Checked: finish_folder(*frame.device, refusal_text(frame.reason)); break;
    case Frame::Kind::Probe:
      for (auto it = probe_waits_.begin(); it != probe_waits_.end();) {
        // A wait ends when its last serial is struck out: {7, 8} survives probe 7 and prints its
        // ok on probe 8. Serials that no wait holds change nothing.
        if (it->erase(frame.id) != 0 && it->empty()) {
          it = probe_waits_.erase(it);
          print_ok("free_bytes");
        } else {
          ++it;
        }
      }
      break;
    case Frame::Kind::ChooseFolder:
    case Frame::Kind::Other: break;
  }
}

// Prints a result only for a device with a command waiting, so other folder choices are silent.
// The count allows several commands for one device: from 2, the first result leaves 1 and the
// second removes the entry.
void HarnessView::finish_folder(const holvane_core::registry::DeviceId& id, std::optional<std::string> error) {
  const auto it = folder_waits_.find(id);
  if (it == folder_waits_.end()) return;
  if (--it->second == 0) folder_waits_.erase(it);
  if (error) {
    print_error("set_folder", *error);
  } else {
    print_ok("set_folder");
  }
}

void ScriptedPicker::prime(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  primed_.push_back(std::move(folder));
}

// Takes back the newest folder primed, from the opposite end to the one `pick` uses. If a pick has
// already emptied the queue, there is nothing to remove.
void ScriptedPicker::withdraw_last() {
  std::lock_guard lock(mutex_);
  if (!primed_.empty()) primed_.pop_back();
}

// Hands out primed folders in the order they were given; with none left, the reply is empty, as
// from a cancelled dialog.
void ScriptedPicker::pick(const std::string&, const std::string&, ports::FolderReply reply) const {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    if (!primed_.empty()) {
      folder = std::move(primed_.front());
      primed_.pop_front();
    }
  }
  // Called after the lock is released, so a reply that primes another folder doesn't deadlock on
  // the mutex.
  reply(std::move(folder));
}

// Ignores the items and reports at once that there is no tray host, so the program runs as on a
// desktop without one.
void HeadlessTray::install(std::span<const ports::TrayItem>, std::shared_ptr<const ports::TrayEvents> events) {
  events_ = std::move(events);
  events_->host_changed(false);
}

void MemoryClipboard::set_text(const std::string& text) const {
  std::lock_guard lock(mutex_);
  text_ = text;
}

// Compares and clears under one lock, so a text set in the meantime by someone else is never
// wiped.
void MemoryClipboard::clear_if(const std::string& text) const {
  std::lock_guard lock(mutex_);
  if (text_ == text) text_.clear();
}

StoppingStore::StoppingStore(std::filesystem::path path, std::optional<std::filesystem::path> stop_at)
    : file_(std::move(path)), stop_at_(std::move(stop_at)) {}

std::expected<std::optional<holvane_core::registry::RegistrySnapshot>, ports::StoreError> StoppingStore::load() const {
  return file_.load();
}

// Saves first and stops the process only once the save has succeeded, so the file already holds
// the new list. SIGKILL can't be caught, so no destructor or shutdown step runs after it. The
// folder must match exactly: "/a/b" and "/a/b/" are different. Without `stop_at_` this is a plain
// save.
std::expected<void, ports::StoreError> StoppingStore::save(const holvane_core::registry::RegistrySnapshot& snapshot) const {
  auto saved = file_.save(snapshot);
  if (saved && stop_at_ && std::ranges::any_of(snapshot.devices, [&](const auto& d) { return d.folder == stop_at_->native(); })) {
    ::raise(SIGKILL);
  }
  return saved;
}

std::expected<size_t, ports::StoreError> StoppingStore::record_removals(const holvane_core::registry::RegistrySnapshot& kept) const {
  return file_.record_removals(kept);
}

// Asks Qt's event loop to return 0 to its caller; the process itself ends only when that caller
// does. It has no effect when no loop is running.
void LoopExit::exit() const { QCoreApplication::exit(0); }

}  // namespace holvane_harness
