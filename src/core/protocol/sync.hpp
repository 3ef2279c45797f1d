// Sync records, the upload planner and the strict JSON forms of the sync messages. The planner
// is a pure function: it decides per offered file whether it is refused, where it will live in
// the device's folder, and whether it must be sent or can be resumed. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace holvane_core::protocol::sync {

inline constexpr size_t kMaxManifestEntries = 100'000;
inline constexpr size_t kManifestBodyLimit = 33'554'432;
inline constexpr size_t kCommitBodyLimit = 1'024;
inline constexpr size_t kMaxPathComponents = 64;
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 40;
// 9999-12-31T23:59:59Z.
inline constexpr int64_t kMaxMtime = 253'402'300'799;

// Reason codes of refused files, as the phone receives them.
namespace reason {
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kHiddenPath = "hidden_path";
inline constexpr std::string_view kEmptyFile = "empty_file";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInvalidMtime = "invalid_mtime";
inline constexpr std::string_view kNameTooLong = "name_too_long";
inline constexpr std::string_view kPathTooLong = "path_too_long";
}  // namespace reason

// One file the phone offers. `path` is the phone's path, components separated by "/".
struct ManifestEntry {
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::vector<ManifestEntry> files;
  uint64_t remaining = 0;
  bool accepts_deferred = false;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A file the index holds for the device: phone path and local path relative to the folder.
struct IndexedFile {
  std::string path;
  std::string mapped;
  std::string sha256;
  uint64_t size = 0;
  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

// A partial upload the index knows; its partial file lies beside `mapped`.
struct PartRecord {
  std::string path;
  std::string mapped;
  std::string sha256;
  uint64_t size = 0;
  friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

struct PlannedFile {
  std::string path;
  std::string mapped;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
  // The phone must upload it: no index row of this phone path has this size and hash.
  bool needed = false;
  // `mapped` is the mapped path of the index row of this phone path.
  bool from_index = false;
  // The upload may continue from the partial file of a matching parts row.
  bool resume = false;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct Refused {
  std::string path;
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// A partial upload the plan does not continue. `file_in_use` marks one whose partial file a
// needed file of the plan will write to (same mapped path ignoring case), so it must stay.
struct StalePart {
  std::string path;
  std::string mapped;
  std::string sha256;
  uint64_t size = 0;
  bool file_in_use = false;
  friend bool operator==(const StalePart&, const StalePart&) = default;
};

struct SessionPlan {
  std::vector<PlannedFile> files;   // in sorted manifest order
  std::vector<Refused> refused;     // in sorted manifest order
  std::vector<StalePart> stale;     // sorted by path
  std::vector<std::string> deferred;
};

struct NeededFile {
  std::string path;
  uint64_t offset = 0;
  friend bool operator==(const NeededFile&, const NeededFile&) = default;
};

struct ManifestReply {
  std::string session;
  std::vector<NeededFile> needed;
  std::vector<Refused> refused;
  std::vector<std::string> deferred;
};

struct CommitRequest {
  std::string session;
  friend bool operator==(const CommitRequest&, const CommitRequest&) = default;
};

// The lowercased names that the device's index rows take in its folder: each row's mapped path
// and every folder above it. The planner asks about the names it gives files new to the index.
class TakenNames {
 public:
  virtual ~TakenNames() = default;
  // Names are lowercased, but ASCII letters may come in either case. `expect` receives every
  // name the plan asks about first, once, before the first `taken`; the views stay valid until
  // the plan returns.
  virtual void expect(std::span<const std::string_view> lowered) = 0;
  virtual bool taken(std::string_view lowered) = 0;
};

// Plans a session: `entries` of the manifest against the device's index rows. Never fails;
// every entry ends as a planned file or a refusal.
SessionPlan plan_session(std::span<const ManifestEntry> entries, std::span<const IndexedFile> files,
                         std::span<const PartRecord> parts);
// The same plan, taking the entries' texts instead of copying them; `entries` ends empty.
SessionPlan plan_session_taking(std::vector<ManifestEntry>&& entries, std::span<const IndexedFile> files,
                                std::span<const PartRecord> parts);
// The same plan where `files` need hold only the rows of the entries' paths and `names` answers
// for all of the device's rows.
SessionPlan plan_session_taking(std::vector<ManifestEntry>&& entries, std::span<const IndexedFile> files,
                                std::span<const PartRecord> parts, TakenNames& names);

// The parts rows that `planned` does not resume, sorted by phone path.
std::vector<StalePart> stale_parts(std::span<const PlannedFile> planned, std::span<const PartRecord> parts);

// The planned files that must be sent although the index knows no file of their phone path,
// in list order: those the folder may already hold.
std::vector<const PlannedFile*> adoption_candidates(std::span<const PlannedFile> planned);

// Why a sync request body was refused, with the answer it gets.
struct WireError {
  enum class Kind : uint8_t { InvalidRequest, TooLarge };
  Kind kind;

  uint16_t status() const { return kind == Kind::TooLarge ? 413 : 400; }
  std::string_view code() const { return kind == Kind::TooLarge ? "too_large" : "invalid_request"; }
  std::string_view display() const {
    return kind == Kind::TooLarge ? "the manifest holds too many files" : "the request body is not a valid sync message";
  }
  friend bool operator==(const WireError&, const WireError&) = default;
};

// Reads and checks a manifest body: strict JSON, object or positional form, at most
// kMaxManifestEntries entries, lowercase SHA-256 texts and distinct paths.
std::expected<Manifest, WireError> read_manifest(std::string_view body);

// Reads a commit body (object or positional form). The session id's form is the caller's check.
std::expected<CommitRequest, WireError> read_commit(std::string_view body);

// The reply body: compact JSON, members in protocol order, `deferred` only when not empty.
// Texts are written as they are, so they must be valid UTF-8 (the reader guarantees it).
std::string write_reply(const ManifestReply& reply);

}  // namespace holvane_core::protocol::sync
