// The file work behind one upload, run on the blocking pools: opening the partial file at the
// asked offset, and once every byte is in, checking, placing and recording the file. Also the
// answers to their refusals and to write failures.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/protocol/sync.hpp"
#include "core/registry/device_id.hpp"
#include "server/folder.hpp"
#include "server/gate.hpp"
#include "server/sync/request.hpp"
#include "server/sync/shared.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::sync {

// What the two steps share of one upload.
struct FileTarget {
  holvane_core::registry::DeviceId device;
  std::filesystem::path folder;  // the session's download folder
  folder::VolumeId volume;       // and the volume it lay on: every walk into the folder checks it
  holvane_core::protocol::sync::PlannedFile file;
};

// The partial file opened by `prepare_part`, with the folder walked to it.
struct OpenedPart {
  UniqueFd fd;
  folder::WalkedDir dir;
};
// Finds or creates the file's folder below the download folder and opens its partial file,
// readable and writable, positioned at `offset`: a fresh empty file with a fresh parts row for 0,
// else the existing partial file when it and its row still match the offset and the planned file.
std::expected<OpenedPart, folder::WriteRefusal> prepare_part(index::Index& index, folder::FolderIdentity data_folder,
                                                             const FileTarget& target, uint64_t offset);

// Checks the partial file's length and SHA-256 (`streamed_sha256`, when given, is the hash of
// the file's bytes from offset 0 as read back from it while the body streamed, and spares reading
// it again), sets its
// modification time, makes it durable, places it under a free name and records it. Gives the
// local relative path of the placed file. The guard is released when the step ends.
std::expected<std::string, folder::CommitFailure> receive_file(index::Index& index, folder::FolderIdentity data_folder,
                                                               const FileTarget& target, UniqueFd file,
                                                               std::optional<std::string> streamed_sha256,
                                                               std::optional<UploadGuard> guard);

// For a body that was all at hand when its file was opened: writes `bytes` at `offset` into the
// partial file, then receives it as receive_file does, looking at the target through the folder
// the opening walked. A write refused as too large goes to discard_too_large with `limits`.
std::expected<std::string, folder::CommitFailure> receive_written(index::Index& index, SizeLimits& limits,
                                                                  folder::FolderIdentity data_folder,
                                                                  const FileTarget& target, OpenedPart part, uint64_t offset,
                                                                  std::span<const uint8_t> bytes,
                                                                  std::optional<UploadGuard> guard);

// After a write the file system refused as too large (EFBIG): deletes the partial file `file` and
// its parts row, and tells `limits` that the folder, on the target's volume, holds no file longer
// than the partial file had grown, so the next plan refuses the file instead of asking for it again.
void discard_too_large(index::Index& index, SizeLimits& limits, folder::FolderIdentity data_folder,
                       const FileTarget& target, int file);

// The answer to a refusal of either step, logged as its kind asks; an I/O failure is answered
// as write_failed does.
Reject refusal_reject(gate::PairingGate& gate, std::string_view device_id, const folder::WriteRefusal& refusal);
// Logs a failed write and gives 500 "write_failed". A write that the folder itself refuses
// (read-only or failing file system, permissions taken away) is also reported to the gate as an
// unavailable folder, so the desktop measures it again and shows it.
Reject write_failed(gate::PairingGate& gate, std::string_view device_id, const holvane_base::IoError& error);

}  // namespace holvane_server::sync
