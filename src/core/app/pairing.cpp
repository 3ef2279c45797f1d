// The core's side of pairing: the token the QR code carries, the copied pairing text, the one
// pending request with its confirmation code, and the answers the waiting server request gets.
#include <utility>

#include "core/app/app_core.hpp"
#include "core/app/compare.hpp"

namespace holvane_core::app {
namespace {

using holvane_base::Duration;
using protocol::device::PairOutcome;

constexpr Duration kTokenLife = Duration::from_secs(kTokenLifeSecs);

Effect answer(PairOutcome outcome, uint64_t pending_id) { return effect::AnswerPair{std::move(outcome), pending_id}; }

}  // namespace

// Expired, or issued in the future of `now` (the clock went back).
bool AppCore::token_due(TimePoint now) const {
  if (now >= token_->expires) return true;
  const auto ahead = token_->expires.duration_since(now);
  return ahead && *ahead > kTokenLife;
}

void AppCore::rotate(const TokenBytes& bytes) {
  token_ = PairingToken{now_.checked_add(kTokenLife).value_or(now_), bytes};
  // A copied text left on the clipboard is cleared at the end of this call; an empty clipboard
  // slot never discards a text already waiting to be cleared.
  if (clipboard_) {
    clipboard_stale_ = std::move(clipboard_);
    clipboard_.reset();
  }
  copied_at_.reset();
}

std::vector<Effect> AppCore::on(const event::CopyCode& e) {
  if (!started() || show_devices_) return {};
  now_ = e.now;
  rotate(e.token);
  clipboard_stale_.reset();  // about to be overwritten
  ClipboardText text{pairing_payload_text()};
  clipboard_ = text;
  copied_at_ = now_;
  return {effect::CopyText{std::move(text)}, render()};
}

std::vector<Effect> AppCore::on(const event::PairAttempt& e) { return pair_attempt(e); }

std::vector<Effect> AppCore::pair_attempt(const event::PairAttempt& e) {
  if (!started()) return {answer({PairOutcome::Unavailable{}}, e.pending_id)};
  now_ = e.now;
  const bool rotated = token_due(now_);
  if (rotated) rotate(e.token);

  std::optional<PairOutcome> refusal;
  if (e.request.token != token_->token) {
    refusal = PairOutcome{PairOutcome::InvalidToken{}};
  } else if (pending_pair_ || saving_pair_) {
    refusal = PairOutcome{PairOutcome::Unavailable{}};
  }
  if (refusal) {
    std::vector<Effect> list{answer(std::move(*refusal), e.pending_id)};
    if (rotated) list.push_back(render());
    return list;
  }
  if (registry_.devices.size() >= kMaxDevices && device_with_fingerprint(e.fingerprint) == nullptr) {
    return {answer({PairOutcome::TooManyDevices{}}, e.pending_id), render()};
  }

  // A token admits one pending request: the QR code changes as soon as a phone has used it.
  rotate(e.token);
  const uint32_t code = protocol::pairing::confirmation_code(own_fingerprint_, e.fingerprint);
  pending_pair_ = PendingPair{e.request, e.device_id, now_, e.pending_id, e.fingerprint, code};
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::AllowPair&) { return allow_pair(); }

std::vector<Effect> AppCore::allow_pair() {
  if (!pending_pair_) return {};
  PendingPair pending = std::move(*pending_pair_);
  pending_pair_.reset();

  registry::Device added{
      .id = pending.device_id,
      .name = std::move(pending.request.name),
      .model = std::move(pending.request.model),
      .android_version = std::move(pending.request.android_version),
      .kind = pending.request.kind,
      .paired_at = now_,
      .fingerprint = pending.fingerprint,
      .last_seen = now_,
      .folder = std::nullopt,
      .folder_size = std::nullopt,
      .archived_through = std::nullopt,
  };
  if (device_with_fingerprint(pending.fingerprint) == nullptr && registry_.devices.size() >= kMaxDevices) {
    return {answer({PairOutcome::TooManyDevices{}}, pending.pending_id), render()};
  }
  close_menu();
  // The phone hears "paired", the gate admits it and its card shows once the store holds it
  // (DevicesSaved); until then the registry stays as stored.
  registry::DeviceRegistry stored = registry_;
  place_paired(stored, added);
  saving_pair_ = SavingPair{pending.pending_id, std::move(added)};
  return {save_devices(stored), render()};
}

// In the place of a device with the same certificate, keeping its id, folder and archive state;
// otherwise at the end.
void AppCore::place_paired(registry::DeviceRegistry& registry, registry::Device added) {
  for (registry::Device& known : registry.devices) {
    if (known.fingerprint != added.fingerprint) continue;
    added.id = known.id;
    added.folder = std::move(known.folder);
    added.folder_size = known.folder_size;
    added.archived_through = std::move(known.archived_through);
    known = std::move(added);
    return;
  }
  registry.devices.push_back(std::move(added));
}

// A pairing the store could not take is refused as if the desktop were unavailable.
std::vector<Effect> AppCore::pairing_saved(bool saved) {
  if (!saving_pair_) return {};
  SavingPair pair = std::move(*saving_pair_);
  saving_pair_.reset();
  if (!saved) return {answer({PairOutcome::Unavailable{}}, pair.pending_id)};
  const Fingerprint fingerprint = pair.device.fingerprint;
  place_paired(registry_, std::move(pair.device));
  const DeviceId id = device_with_fingerprint(fingerprint)->id;
  show_devices_ = true;
  seen_.insert(id);
  expired_.erase(id);
  return {answer({PairOutcome::Accepted{id}}, pair.pending_id), effect::UpdateGate{gate_entries()}, render()};
}

std::vector<Effect> AppCore::on(const event::DenyPair&) {
  if (!pending_pair_) return {};
  const uint64_t pending_id = pending_pair_->pending_id;
  pending_pair_.reset();
  return {answer({PairOutcome::Denied{}}, pending_id), render()};
}

// The server side stopped waiting; nobody takes an answer any more.
std::vector<Effect> AppCore::on(const event::PairAbandoned& e) {
  if (!pending_pair_ || pending_pair_->pending_id != e.pending_id) return {};
  pending_pair_.reset();
  return {render()};
}

// A request nobody answered within the token's life, or one from the future of a clock that
// went back, is denied.
std::optional<Effect> AppCore::deny_unanswered_pair() {
  if (!pending_pair_) return std::nullopt;
  if (!spaced(pending_pair_->arrived, now_, kTokenLife)) return std::nullopt;
  const uint64_t pending_id = pending_pair_->pending_id;
  pending_pair_.reset();
  return answer({PairOutcome::Denied{}}, pending_id);
}

}  // namespace holvane_core::app
