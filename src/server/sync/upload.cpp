#include "server/sync/upload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/arith.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/registry/device_id.hpp"
#include "server/async_lock.hpp"
#include "server/sync/receive.hpp"
#include "server/sync/request.hpp"
#include "server/sync/shared.hpp"

// GCC 12 takes the coroutine frames' own operator new and delete of Asio's awaitable for a
// mismatched pair once the blocking steps are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace holvane_server::sync {

namespace {

namespace asio = boost::asio;
namespace log = holvane_base::log;
namespace proto = holvane_core::protocol::sync;
using holvane_base::IoError;
using holvane_core::registry::DeviceId;

constexpr std::string_view kTarget = "holvane_server::sync";
constexpr Reject kInvalid{400, "invalid_request"};
constexpr Reject kNoSession{409, "no_session"};
constexpr Reject kUnknownFile{404, "unknown_file"};
constexpr Reject kWriteFailed{500, "write_failed"};
constexpr size_t kHashBlock = 256 * 1024;
// How long a small body's next bytes, and all of them, may keep it waiting before its file is opened.
constexpr auto kEarlyGap = std::chrono::microseconds(500);
constexpr auto kEarlyLimit = std::chrono::milliseconds(2);

// Only ASCII digits, at least one, fitting in 64 bits; leading zeros allowed.
std::optional<uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// The partial file while the body streams into it: buffers are written on the short-I/O pool,
// and the hash reads the file back behind the writer on the long-work pool, each stretch once its
// writes are done, so what is checked is what the file holds (from the page cache while the body
// still streams) and only the last stretch is left to read after the last byte. At most one write
// and one hash are in flight. Every job holds the state, so a write still running when the request
// goes away still lands.
class StreamFile {
 public:
  StreamFile(const Shared& shared, UniqueFd fd, std::optional<UploadGuard> guard, uint64_t offset)
      : short_io_(shared.short_io), long_work_(shared.long_work), state_(std::make_shared<State>()), end_(offset) {
    state_->fd = std::move(fd);
    state_->guard = std::move(guard);
  }

  // Whether any job was queued.
  bool used() const { return used_; }
  // The first failed write's error.
  std::optional<IoError> failure() const { return state_->failure(); }

  // Queues `bytes` behind the earlier buffers, and the hash of what the earlier ones wrote; gives
  // the failure of any earlier write.
  asio::awaitable<std::expected<void, IoError>> write(Bytes bytes) {
    used_ = true;
    auto write_permit = co_await writing_->acquire();
    if (auto failed = state_->failure()) co_return std::unexpected(std::move(*failed));
    co_await hash_written();
    const uint64_t length = bytes->size();
    short_io_->post(WriteJob{std::move(write_permit), state_, std::move(bytes)});
    end_ += length;
    co_return std::expected<void, IoError>{};
  }

  // Waits for every queued write, hashes what is left and gives the first write failure.
  // Afterwards the file, the locks and the hash are handed over with `take`.
  asio::awaitable<std::expected<void, IoError>> flush() {
    write_done_ = co_await writing_->acquire();
    if (auto failed = state_->failure()) co_return std::unexpected(std::move(*failed));
    if (used_) co_await hash_written();
    hash_done_ = co_await hashing_->acquire();
    co_return std::expected<void, IoError>{};
  }

  struct Taken {
    UniqueFd fd;
    std::optional<UploadGuard> guard;
    std::optional<std::string> sha256;  // of the file's bytes from offset 0, read back, when every step of it ran
  };
  // After `flush`: no job is in flight then.
  Taken take() {
    std::lock_guard lock(state_->mutex);
    Taken taken{std::move(state_->fd), std::move(state_->guard), std::nullopt};
    if (state_->hash_whole && state_->hashed == end_) taken.sha256 = holvane_base::hex_lower(state_->sha.finish());
    return taken;
  }

 private:
  struct State {
    std::mutex mutex;
    UniqueFd fd;
    std::optional<UploadGuard> guard;
    std::optional<IoError> write_error;
    holvane_base::Sha256 sha;
    uint64_t hashed = 0;     // the file's first `hashed` bytes went through `sha`, read back
    bool hash_whole = true;  // no hash step failed or was dropped
    std::vector<uint8_t> block;  // the hash jobs' read buffer; they run one at a time

    std::optional<IoError> failure() {
      std::lock_guard lock(mutex);
      return write_error;
    }
    void fail_write(IoError error) {
      std::lock_guard lock(mutex);
      if (!write_error) write_error = std::move(error);
    }
  };

  // Queues the hash of the bytes written since the last one; call with every write done.
  asio::awaitable<void> hash_written() {
    if (hash_queued_ >= end_) co_return;
    auto permit = co_await hashing_->acquire();
    long_work_->post(HashJob{std::move(permit), state_, hash_queued_, end_});
    hash_queued_ = end_;
  }

  // Members are destroyed in reverse order: the state before the permit that lets the next job in.
  struct WriteJob {
    async_lock::Semaphore::Permit permit;
    std::shared_ptr<State> state;
    Bytes bytes;
    bool ran = false;

    WriteJob(async_lock::Semaphore::Permit p, std::shared_ptr<State> s, Bytes b)
        : permit(std::move(p)), state(std::move(s)), bytes(std::move(b)) {}
    WriteJob(WriteJob&&) noexcept = default;
    ~WriteJob() {
      if (!ran && state) state->fail_write(IoError::custom(holvane_base::IoErrorKind::Other, "the write was dropped"));
    }
    void operator()() {
      ran = true;
      int fd = -1;
      {
        std::lock_guard lock(state->mutex);
        if (state->write_error) return;
        fd = state->fd.get();
      }
      if (!write_all(fd, std::span<const uint8_t>(*bytes))) state->fail_write(IoError::last_os_error());
    }
  };

  // Reads the file's bytes from `from` to `to` and hashes them; they follow the bytes hashed so far.
  struct HashJob {
    async_lock::Semaphore::Permit permit;
    std::shared_ptr<State> state;
    uint64_t from = 0;
    uint64_t to = 0;
    bool ran = false;

    HashJob(async_lock::Semaphore::Permit p, std::shared_ptr<State> s, uint64_t begin, uint64_t end)
        : permit(std::move(p)), state(std::move(s)), from(begin), to(end) {}
    HashJob(HashJob&&) noexcept = default;
    ~HashJob() {
      if (!ran && state) {
        std::lock_guard lock(state->mutex);
        state->hash_whole = false;
      }
    }
    void operator()() {
      ran = true;
      int fd = -1;
      {
        std::lock_guard lock(state->mutex);
        if (!state->hash_whole || state->hashed != from) {
          state->hash_whole = false;
          return;
        }
        fd = state->fd.get();
      }
      const bool read = hash_range(fd);
      std::lock_guard lock(state->mutex);
      if (read) {
        state->hashed = to;
      } else {
        state->hash_whole = false;
      }
    }
    bool hash_range(int fd) {
      std::vector<uint8_t>& block = state->block;
      if (block.empty()) block.resize(kHashBlock);
      for (uint64_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), to - at));
        const ssize_t n = retry_eintr([&] { return ::pread(fd, block.data(), want, static_cast<off_t>(at)); });
        if (n <= 0) return false;
        state->sha.update(std::span<const uint8_t>(block.data(), static_cast<size_t>(n)));
        at += static_cast<uint64_t>(n);
      }
      return true;
    }
  };

  std::shared_ptr<runtime::Pool> short_io_;
  std::shared_ptr<runtime::Pool> long_work_;
  std::shared_ptr<State> state_;
  std::shared_ptr<async_lock::Semaphore> writing_ = async_lock::Semaphore::make(1);
  std::shared_ptr<async_lock::Semaphore> hashing_ = async_lock::Semaphore::make(1);
  uint64_t end_ = 0;          // where the queued writes end: the resumed offset plus every buffer
  uint64_t hash_queued_ = 0;  // where the queued hash jobs end
  bool used_ = false;
  async_lock::Semaphore::Permit write_done_;
  async_lock::Semaphore::Permit hash_done_;
};

// How the stream ended.
struct Incomplete {};
using StreamEnd = std::variant<std::monostate, Incomplete, Reject>;

// The body frames read before any of them was written to the partial file, with their checks:
// all of a small body, or those of a larger one that came while its file was opened.
struct Early {
  std::shared_ptr<std::vector<uint8_t>> buffer = std::make_shared<std::vector<uint8_t>>();
  uint64_t written = 0;
  std::optional<StreamEnd> end;  // set when these frames ended the stream
};

// One upload that passed every check and holds its file's lock and its open partial file: as a
// stream for the body still to come, or as `part` when the whole body came with it.
struct Prepared {
  Fingerprint fingerprint;
  std::string session;
  FileTarget target;
  std::unique_ptr<StreamFile> file;
  std::optional<OpenedPart> part;
  std::optional<UploadGuard> guard;  // with `part`
  uint64_t offset = 0;
  Early early;
  Bytes tail;  // the whole body, when it was never handed to the file
};

// The checks of one data frame: the device is still the upload's, its session still open, and
// the body not longer than declared. Counts the frame's bytes into `written`.
std::optional<StreamEnd> check_frame(const SyncState& state, const Fingerprint& fingerprint, std::string_view session,
                                     std::string_view device_id, uint64_t& written, size_t bytes, uint64_t declared) {
  const auto device = state.gate->device(fingerprint);
  if (!device || device->device_id != device_id) return Reject{401, "not_paired"};
  if (!state.sync->progress(fingerprint, session, device_id)) return kNoSession;
  const uint64_t before = written;
  written += bytes;
  if (written > declared || written < before) return Incomplete{};
  return std::nullopt;
}

// Takes one frame into `early`, with the checks the stream gives every frame; data waits in its
// buffer. Sets `early.end` when the frame ends the stream.
void take_frame(const SyncState& state, const Fingerprint& fingerprint, std::string_view session, std::string_view device_id,
                const http::Frame& frame, uint64_t declared, Early& early) {
  switch (frame.kind) {
    case http::Frame::Kind::TimedOut: early.end = Reject{408, "timeout"}; return;
    case http::Frame::Kind::End: early.end = early.written == declared ? StreamEnd{} : StreamEnd{Incomplete{}}; return;
    case http::Frame::Kind::Broken: early.end = Incomplete{}; return;
    case http::Frame::Kind::Data: break;
  }
  if (auto stop = check_frame(state, fingerprint, session, device_id, early.written, frame.bytes.size(), declared)) {
    early.end = std::move(*stop);
    return;
  }
  if (early.buffer->empty()) early.buffer->reserve(static_cast<size_t>(declared));
  early.buffer->insert(early.buffer->end(), frame.bytes.begin(), frame.bytes.end());
}

// Reads a body of at most the drain limit to its end into `early`, each frame waited for as the
// stream waits for it; this runs while the body's file is opened. A refused body this small would
// be drained all the same, its interim answer sent first, so reading it now changes no answer.
asio::awaitable<void> read_small(const SyncState& state, const Fingerprint& fingerprint, std::string_view session,
                                 std::string_view device_id, http::Body& body, uint64_t declared, Early& early) {
  while (!early.end) {
    const http::Frame frame = co_await body.next(kFrameLimit, http::Clock::time_point::max());
    take_frame(state, fingerprint, session, device_id, frame, declared, early);
  }
}

// Takes the frames of a body of at most one write buffer that are at hand into `early`; with
// `until`, it waits for more while the bytes keep coming with gaps under `kEarlyGap`, up to
// `until`. A peer that waits to be told to go on is not told here, as nothing says yet that the
// upload will be taken.
asio::awaitable<void> read_at_hand(const SyncState& state, const Fingerprint& fingerprint, std::string_view session,
                                   std::string_view device_id, http::Body& body, uint64_t declared, Early& early,
                                   http::Clock::time_point until) {
  while (!early.end) {
    const auto frame = body.poll();
    if (!frame) {
      const auto now = http::Clock::now();
      // The first bytes may take the whole limit; after them, a gap of `kEarlyGap` ends the wait.
      const http::Clock::duration left = until - now;
      if (now < until &&
          co_await body.more_within(early.written == 0 ? left : std::min<http::Clock::duration>(kEarlyGap, left))) {
        continue;
      }
      break;
    }
    take_frame(state, fingerprint, session, device_id, *frame, declared, early);
  }
}

bool whole(const Early& early) { return early.end && std::holds_alternative<std::monostate>(*early.end); }

// Runs a blocking step of a small upload on the pool with fewer such steps in flight, so that
// phones sending at once keep both pools' threads busy.
template <class F>
auto on_less_busy_pool(Shared& shared, F task) -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  const bool on_short = shared.small_on_short_io.load() < shared.small_on_long_work.load();
  std::atomic<unsigned>& in_flight = on_short ? shared.small_on_short_io : shared.small_on_long_work;
  ++in_flight;
  struct Landed {
    std::atomic<unsigned>& count;
    ~Landed() { --count; }
  } landed{in_flight};
  co_return co_await sync::blocking(on_short ? *shared.short_io : *shared.long_work, std::move(task));
}

asio::awaitable<std::expected<Prepared, Reject>> prepare_upload(const SyncState& state, const http::Request& request) {
  const std::shared_ptr<Shared> shared = state.sync;
  gate::PairingGate& gate = *state.gate;

  const auto session = request.param("session");
  const auto path = request.param("path");
  if (request.params.size() != 2 || !session || !path) co_return std::unexpected(kInvalid);
  const std::string_view query = request.query ? std::string_view(*request.query) : std::string_view();
  constexpr std::string_view kOffset = "offset=";
  if (!query.starts_with(kOffset)) co_return std::unexpected(kInvalid);
  const auto offset = parse_digits(query.substr(kOffset.size()));
  if (!offset) co_return std::unexpected(kInvalid);
  if (!is_session_id(*session)) co_return std::unexpected(kInvalid);

  auto paired = paired_device(gate, request);
  if (!paired) co_return std::unexpected(paired.error());
  const Fingerprint fingerprint = paired->first;
  const gate::GateDevice device = std::move(paired->second);

  proto::PlannedFile planned;
  std::filesystem::path folder;
  folder::VolumeId volume;
  {
    auto sessions = shared->sessions();
    const auto found = sessions.table.find(fingerprint);
    if (found == sessions.table.end() || found->second.id != *session || found->second.device_id != device.device_id) {
      co_return std::unexpected(kNoSession);
    }
    auto file = found->second.files.find(*path);
    if (!file) co_return std::unexpected(kUnknownFile);
    if (!device.folder || *device.folder != found->second.folder) co_return std::unexpected(Reject{409, "no_folder"});
    planned = std::move(*file);
    folder = found->second.folder;
    volume = found->second.volume;
  }
  if (request.header("transfer-encoding")) co_return std::unexpected(kInvalid);
  const auto declared = content_length(request.headers);
  if (!declared) co_return std::unexpected(kInvalid);
  if (planned.size < *offset || *declared != planned.size - *offset) co_return std::unexpected(kInvalid);

  const uint64_t need = std::max(holvane_base::saturating_add_u64(*declared, kUploadSpaceMargin), kUploadSpaceFloor);
  if (device.paused) {
    log::debug(kTarget, "refused an upload of a paused device",
               {{"device_id", device.device_id}, {"reason", "disk_full"}, {"need", need}});
    co_return std::unexpected(Reject{507, "disk_full"});
  }
  if (!shared->space.covers(folder, need, *declared)) {
    const auto probed_at = std::chrono::steady_clock::now();
    const auto space = co_await probe_space(*shared->short_io, shared->disk, folder);
    if (space && space->free < need) {
      const bool low = space->free < kLowDisk;
      log::emit(low ? log::Level::Info : log::Level::Debug, kTarget,
                low ? "refused an upload" : "refused an upload larger than the free space",
                {{"device_id", device.device_id}, {"reason", "disk_full"}, {"available", space->free}, {"need", need}});
      if (low) gate.disk_full(device.device_id, folder, space->free, space->total, need);
      co_return std::unexpected(Reject{507, "disk_full"});
    }
    if (space) shared->space.remember(folder, space->free, *declared, probed_at);
  }

  auto guard = co_await shared->file_locks->lock_for({device.device_id, *path}, kFileLockWait);
  if (!guard) co_return std::unexpected(Reject{409, "busy"});
  auto part_guard = co_await shared->part_locks->lock_for({device.device_id, planned.mapped}, kFileLockWait);
  if (!part_guard) co_return std::unexpected(Reject{409, "busy"});
  {
    auto sessions = shared->sessions();
    const auto found = sessions.table.find(fingerprint);
    if (found == sessions.table.end() || found->second.id != *session || !found->second.files.contains(*path)) {
      co_return std::unexpected(kUnknownFile);
    }
  }

  const auto device_id = DeviceId::parse(device.device_id);
  if (!device_id) co_return std::unexpected(Reject{401, "not_paired"});
  FileTarget target{*device_id, folder, volume, std::move(planned)};
  auto open_task = [shared, data = state.data_folder, target, offset = *offset] {
    return prepare_part(*shared->index, data, target, offset);
  };
  Early early;
  std::optional<std::expected<OpenedPart, folder::WriteRefusal>> opened;  // empty when the step failed
  using namespace asio::experimental::awaitable_operators;
  if (request.body != nullptr && *declared <= kDrainLimit) {
    // The file is opened while the body is read to its end.
    opened = co_await (on_less_busy_pool(*shared, std::move(open_task)) &&
                       read_small(state, fingerprint, *session, device.device_id, *request.body, *declared, early));
  } else if (request.body != nullptr && *declared <= kWriteBuffer) {
    // A body this size is opened for while its bytes come.
    const auto until = http::Clock::now() + kEarlyLimit;
    opened = co_await (sync::blocking(*shared->short_io, std::move(open_task)) &&
                       read_at_hand(state, fingerprint, *session, device.device_id, *request.body, *declared, early, until));
  } else {
    opened = co_await sync::blocking(*shared->short_io, std::move(open_task));
  }
  if (!opened) co_return std::unexpected(kWriteFailed);
  if (!*opened) co_return std::unexpected(refusal_reject(gate, device.device_id, opened->error()));

  UploadGuard upload_guard{std::move(*guard), std::move(*part_guard)};
  // A body that came whole is written, checked, placed and recorded in one more blocking step;
  // otherwise what came is written first and the rest streams.
  if (whole(early)) {
    co_return Prepared{.fingerprint = fingerprint,
                       .session = std::string(*session),
                       .target = std::move(target),
                       .file = nullptr,
                       .part = std::move(**opened),
                       .guard = std::move(upload_guard),
                       .offset = *offset,
                       .early = std::move(early),
                       .tail = nullptr};
  }
  auto file = std::make_unique<StreamFile>(*shared, std::move((*opened)->fd), std::move(upload_guard), *offset);
  co_return Prepared{.fingerprint = fingerprint,
                     .session = std::string(*session),
                     .target = std::move(target),
                     .file = std::move(file),
                     .part = std::nullopt,
                     .guard = std::nullopt,
                     .offset = *offset,
                     .early = std::move(early),
                     .tail = nullptr};
}

// Reports the session's progress to the desktop when the session is still this one.
void report(const SyncState& state, const Prepared& up) {
  const std::string& device_id = up.target.device.str();
  if (auto progress = state.sync->progress(up.fingerprint, up.session, device_id)) {
    state.gate->file_received(device_id, progress->first, progress->second);
  }
}

// Copies the body into the file. Whatever ends the stream, the bytes buffered so far are written
// first; only the frame that caused the stop is dropped.
asio::awaitable<StreamEnd> stream(const SyncState& state, Prepared& up, http::Body& body, uint64_t declared) {
  const std::string& device_id = up.target.device.str();
  uint64_t written = up.early.written;
  auto buffer = std::move(up.early.buffer);
  StreamEnd end;
  bool done = false;
  if (up.early.end) {
    end = std::move(*up.early.end);
    done = true;
  }
  while (!done) {
    const http::Frame frame = co_await body.next(kFrameLimit, http::Clock::time_point::max());
    switch (frame.kind) {
      case http::Frame::Kind::TimedOut:
        end = Reject{408, "timeout"};
        done = true;
        continue;
      case http::Frame::Kind::End:
        if (written != declared) end = Incomplete{};
        done = true;
        continue;
      case http::Frame::Kind::Broken:
        end = Incomplete{};
        done = true;
        continue;
      case http::Frame::Kind::Data:
        break;
    }
    const uint64_t before = written;
    if (auto stop = check_frame(state, up.fingerprint, up.session, device_id, written, frame.bytes.size(), declared)) {
      end = std::move(*stop);
      break;
    }
    std::span<const uint8_t> rest = frame.bytes;
    while (!rest.empty()) {
      if (buffer->empty()) buffer->reserve(kWriteBuffer);
      const size_t fits = std::min(rest.size(), kWriteBuffer - buffer->size());
      buffer->insert(buffer->end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(fits));
      rest = rest.subspan(fits);
      if (buffer->size() < kWriteBuffer) continue;
      auto queued = co_await up.file->write(std::exchange(buffer, std::make_shared<std::vector<uint8_t>>()));
      if (!queued) {
        end = write_failed(*state.gate, device_id, queued.error());
        done = true;
        break;
      }
    }
    if (done) break;
    if ((before ^ written) >= kReportStep) report(state, up);
  }
  // A whole body that fit in one buffer is written by the receiving step itself: one hand-off
  // to the pool instead of three.
  if (std::holds_alternative<std::monostate>(end) && !up.file->used()) {
    up.tail = std::move(buffer);
  } else if (!buffer->empty()) {
    auto queued = co_await up.file->write(std::move(buffer));
    if (!queued && std::holds_alternative<std::monostate>(end)) end = write_failed(*state.gate, device_id, queued.error());
  }
  co_return end;
}

// The answer to a receive step's outcome, and on success the session's update and report.
std::expected<void, Reject> finish_received(const SyncState& state, const Prepared& up,
                                            std::expected<std::string, folder::CommitFailure> received) {
  const std::shared_ptr<Shared> shared = state.sync;
  const std::string& device_id = up.target.device.str();
  if (!received) {
    if (std::holds_alternative<folder::HashMismatch>(received.error())) {
      log::info(kTarget, "refused an upload", {{"device_id", device_id}, {"reason", "hash_mismatch"}});
      return std::unexpected(Reject{422, "hash_mismatch"});
    }
    return std::unexpected(refusal_reject(*state.gate, device_id, std::get<folder::WriteRefusal>(received.error())));
  }
  const std::string& mapped = *received;
  log::debug(kTarget, "received a file", {{"device_id", device_id}, {"mapped", mapped}, {"size", up.target.file.size}});

  std::optional<std::pair<uint64_t, uint64_t>> progress;
  {
    auto sessions = shared->sessions();
    const auto found = sessions.table.find(up.fingerprint);
    if (found != sessions.table.end() && found->second.id == up.session) {
      Session& session = found->second;
      if (session.files.erase(up.target.file.path)) {
        ++session.received;
        session.bytes = holvane_base::saturating_add_u64(session.bytes, up.target.file.size);
      }
      progress.emplace(session.serial, session.still_to_come());
    }
  }
  if (progress) state.gate->file_received(device_id, progress->first, progress->second);
  return std::expected<void, Reject>{};
}

asio::awaitable<std::expected<void, Reject>> receive(const SyncState& state, Prepared up, http::Body& body, uint64_t declared) {
  const std::shared_ptr<Shared> shared = state.sync;
  const std::string device_id = up.target.device.str();
  StreamEnd end = co_await stream(state, up, body, declared);
  auto flushed = co_await up.file->flush();
  if (!flushed && std::holds_alternative<std::monostate>(end)) end = write_failed(*state.gate, device_id, flushed.error());
  if (const auto failed = up.file->failure(); failed && failed->os_code() == EFBIG) {
    StreamFile::Taken taken = up.file->take();
    auto drop_task = [shared, data = state.data_folder, target = up.target, fd = std::make_shared<UniqueFd>(std::move(taken.fd)),
                      guard = std::make_shared<std::optional<UploadGuard>>(std::move(taken.guard))] {
      discard_too_large(*shared->index, shared->size_limits, data, target, fd->get());
      return true;
    };
    co_await sync::blocking(*shared->short_io, std::move(drop_task));
  }
  if (const auto* refused = std::get_if<Reject>(&end)) co_return std::unexpected(*refused);
  if (std::holds_alternative<Incomplete>(end)) {
    log::debug(kTarget, "an upload ended before its body was complete", {{"device_id", device_id}});
    co_return std::unexpected(kInvalid);
  }

  StreamFile::Taken taken = up.file->take();
  // A body that fit in one buffer is all written by this step, which is then the upload's only one.
  const bool one_step = static_cast<bool>(up.tail);
  auto receive_task = [shared, data = state.data_folder, target = up.target, fd = std::make_shared<UniqueFd>(std::move(taken.fd)),
                       sha = std::move(taken.sha256), guard = std::make_shared<std::optional<UploadGuard>>(std::move(taken.guard)),
                       tail = std::move(up.tail)]() -> std::expected<std::string, folder::CommitFailure> {
    if (tail && !write_all(fd->get(), std::span<const uint8_t>(*tail))) {
      IoError error = IoError::last_os_error();
      if (error.os_code() == EFBIG) discard_too_large(*shared->index, shared->size_limits, data, target, fd->get());
      return std::unexpected(folder::CommitFailure{folder::WriteRefusal{folder::WriteRefusal::Io{std::move(error)}}});
    }
    // Bytes written here were not hashed on the way.
    return receive_file(*shared->index, data, target, std::move(*fd), tail ? std::nullopt : sha, std::move(*guard));
  };
  // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
  std::optional<std::expected<std::string, folder::CommitFailure>> received;
  if (one_step) {
    received = co_await on_less_busy_pool(*shared, std::move(receive_task));
  } else {
    received = co_await sync::blocking(*shared->long_work, std::move(receive_task));
  }
  if (!received) co_return std::unexpected(kWriteFailed);
  co_return finish_received(state, up, std::move(*received));
}

// The whole body came while its file was opened: it is written, checked, placed and recorded in
// one blocking step.
asio::awaitable<std::expected<void, Reject>> receive_whole(const SyncState& state, Prepared up) {
  const std::shared_ptr<Shared> shared = state.sync;
  auto whole_task = [shared, data = state.data_folder, target = up.target, offset = up.offset, bytes = up.early.buffer,
                     part = std::make_shared<OpenedPart>(std::move(*up.part)),
                     guard = std::make_shared<std::optional<UploadGuard>>(std::move(up.guard))] {
    return receive_written(*shared->index, shared->size_limits, data, target, std::move(*part), offset,
                           std::span<const uint8_t>(*bytes), std::move(*guard));
  };
  auto received = co_await on_less_busy_pool(*shared, std::move(whole_task));
  if (!received) co_return std::unexpected(kWriteFailed);
  co_return finish_received(state, up, std::move(*received));
}

// Reads and throws away a small refused body, so the connection stays usable.
asio::awaitable<void> drain(http::Body& body) {
  for (;;) {
    const http::Frame frame = co_await body.next(kFrameLimit, http::Clock::time_point::max());
    if (frame.kind != http::Frame::Kind::Data) co_return;
  }
}

}  // namespace

std::optional<uint64_t> content_length(const http::Headers& headers) {
  const auto value = http::find_header(headers, "content-length");
  if (!value) return std::nullopt;
  return parse_digits(*value);
}

asio::awaitable<http::Response> upload(http::Request& request, const SyncState& state) {
  if (!state.sync) co_return http::Response{.status = 501};
  const auto length = content_length(request.headers);
  const bool may_drain = !request.header("transfer-encoding") && length && *length <= kDrainLimit;
  auto prepared = co_await prepare_upload(state, request);
  if (!prepared) {
    if (may_drain && request.body != nullptr) co_await drain(*request.body);
    co_return http::error_response(prepared.error().status, prepared.error().code);
  }
  if (request.body == nullptr) co_return http::error_response(kInvalid.status, kInvalid.code);
  std::expected<void, Reject> received;
  if (prepared->file) {
    received = co_await receive(state, std::move(*prepared), *request.body, *length);
  } else {
    received = co_await receive_whole(state, std::move(*prepared));
  }
  if (!received) co_return http::error_response(received.error().status, received.error().code);
  co_return http::Response{.status = 204};
}

asio::awaitable<http::Response> commit(http::Request& request, const SyncState& state) {
  if (!state.sync) co_return http::Response{.status = 501};
  auto paired = paired_device(*state.gate, request);
  if (!paired) co_return http::error_response(paired.error().status, paired.error().code);
  const Fingerprint fingerprint = paired->first;
  const std::string device_id = paired->second.device_id;

  if (request.body == nullptr) co_return http::error_response(kInvalid.status, kInvalid.code);
  auto body = co_await read_limited(kFrameLimit, std::nullopt, *request.body, kCommitBodyLimit);
  if (!body) {
    const Reject refused = reject_of(body.error());
    co_return http::error_response(refused.status, refused.code);
  }
  const auto parsed = proto::read_commit(*body);
  if (!parsed || !is_session_id(parsed->session)) co_return http::error_response(kInvalid.status, kInvalid.code);

  std::optional<Session> closed;
  {
    auto sessions = state.sync->sessions();
    const auto found = sessions.table.find(fingerprint);
    if (found != sessions.table.end() && found->second.id == parsed->session && found->second.device_id == device_id) {
      closed.emplace(std::move(found->second));
      sessions.table.erase(found);
    }
  }
  if (!closed) co_return http::error_response(kNoSession.status, kNoSession.code);
  log::info(kTarget, "committed a sync", {{"device_id", device_id}, {"received", closed->received}, {"bytes", closed->bytes}});
  state.gate->sync_closed(device_id, closed->serial);
  co_return http::Response{.status = 204};
}

}  // namespace holvane_server::sync
