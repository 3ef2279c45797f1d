/*
 * Writes walked files into a ZIP archive, reads it back for verification, and finds a free name
 * for it. write_zip opens and checks each source, then drives ZipWriter through start, write and
 * finish, or abort when the source cannot be copied whole; close adds the central directory. Bytes
 * go through Output, which buffers them and can patch or cut what was already put, because CRC-32
 * and sizes are known only after the data. verify uses libzip to compare the entries with the
 * Written list, in order. Failures come back as codes: 5 not written, 6 not verified, 7 closing.
 */
#include "server/archive/zip.hpp"
#include "server/archive/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/paths.hpp"
#include "server/index.hpp"

namespace holvane_server::archive {

// When set, write_zip calls it after a source was opened and checked and before its header is put,
// so a change made to the file there has to be caught while copying.
void (*before_copy_hook)(const Taken&) = nullptr;

namespace {

constexpr Failed kNotWritten{5};
constexpr Failed kNotVerified{6};
constexpr Failed kClosing{7};

constexpr size_t kOutputBuffer = 8 * 1024;
constexpr size_t kCopyBlock = 64 * 1024;
// Doubles as the marker that sends a reader to the ZIP64 field, so a real value equal to it needs
// ZIP64 as well.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kVersionClassic = 20;  // Deflate
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
// The upper 16 bits carry the Unix mode, a regular file with 0644, which applies because
// kMadeByUnix names the host system.
constexpr uint32_t kExternalAttributes = 0100644u << 16;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kDeflate = 8;
constexpr int kLevel = 6;

// ZIP numbers are little-endian: 0x04034b50 passed to put32 comes out as 50 4B 03 04.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & kMax32));
  put32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

bool pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd, data, size, static_cast<off_t>(at)); });
    if (n < 0) return false;
    // A write without progress becomes an error, since the loop could otherwise run forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// The archive's bytes on their way to the descriptor, through one 8 KiB buffer. Positions are
// file offsets, so an aborted entry can be cut off and a local header filled in afterwards.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  uint64_t offset() const { return base_ + used_; }
  uint8_t* space() { return buffer_.data() + used_; }
  // Not 0 after a successful commit(), because a full buffer is flushed there; put() and
  // deflate_into() depend on having room. A failed flush leaves the buffer full, and the output
  // cannot be used further.
  size_t room() const { return buffer_.size() - used_; }

  // Takes `n` bytes written into space(); flushes a full buffer.
  bool commit(size_t n) {
    used_ += n;
    return used_ < buffer_.size() || flush();
  }

  bool put(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = std::min(room(), bytes.size());
      std::memcpy(space(), bytes.data(), n);
      bytes.remove_prefix(n);
      if (!commit(n)) return false;
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    if (!pwrite_all(fd_, buffer_.data(), used_, base_)) return false;
    base_ += used_;
    used_ = 0;
    return true;
  }

  // Overwrites bytes already put, in the buffer or on disk.
  bool patch(uint64_t at, std::string_view bytes) {
    if (at < base_) {
      // Bytes can lie on both sides of base_: with base_ 8192, 12 bytes at 8186 put 6 on disk and
      // 6 at the start of the buffer.
      size_t on_disk = static_cast<size_t>(std::min<uint64_t>(base_ - at, bytes.size()));
      if (!pwrite_all(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), on_disk, at)) return false;
      bytes.remove_prefix(on_disk);
      at += on_disk;
    }
    if (!bytes.empty()) std::memcpy(buffer_.data() + (at - base_), bytes.data(), bytes.size());
    return true;
  }

  // Drops everything from `at` on.
  bool cut(uint64_t at) {
    if (at >= base_) {
      used_ = static_cast<size_t>(at - base_);
      return true;
    }
    // The whole buffer lies after the cut here, so it is dropped too. Without the truncation a
    // long aborted entry could leave old bytes behind the end of a shorter archive.
    used_ = 0;
    base_ = at;
    return retry_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(at)); }) == 0;
  }

 private:
  int fd_;
  uint64_t base_ = 0;  // file offset of buffer_[0]
  size_t used_ = 0;
  std::array<uint8_t, kOutputBuffer> buffer_{};
};

// One deflate state serves the whole archive and is reset for each entry. Negative window bits
// select raw Deflate, the form ZIP stores, without zlib header or checksum. Not copyable, because
// zlib's internal state points back to its z_stream.
struct Deflater {
  z_stream z{};
  bool ready = false;
  Deflater() { ready = deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// What close() needs to describe an entry in the central directory. offset is where the local
// header starts; large is fixed in start(), before the compressed size is known, because the local
// header must reserve the room.
struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  zip_format::DosTime stamp;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool large = false;
};

uint16_t version_needed(bool large, uint64_t offset) {
  return zip_format::central_zip64(large, offset) == zip_format::CentralZip64{} ? kVersionClassic : kVersionZip64;
}

// Call order: ok() first, then for each entry start(), write() as often as needed, and finish() or
// abort(); close() once at the end. After a method returns false the archive is incomplete and has
// to be given up.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : out_(fd) {}

  bool ok() const { return deflater_.ready; }

  bool start(std::string name, zip_format::DosTime stamp, bool large) {
    if (name.size() > kMax16) return false;
    current_ = CentralEntry{};
    current_.name = std::move(name);
    current_.flags = std::any_of(current_.name.begin(), current_.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
                         ? kFlagUtf8
                         : 0;
    current_.stamp = stamp;
    current_.large = large;
    current_.offset = out_.offset();
    std::string header;
    put32(header, 0x04034b50);
    put16(header, version_needed(large, current_.offset));
    put16(header, current_.flags);
    put16(header, kDeflate);
    put16(header, stamp.time);
    put16(header, stamp.date);
    put32(header, 0);  // CRC-32, sizes: filled in by finish()
    put32(header, large ? kMax32 : 0);
    put32(header, large ? kMax32 : 0);
    put16(header, static_cast<uint16_t>(current_.name.size()));
    // 4 bytes of tag and length plus two 8-byte sizes. The room is reserved now because finish()
    // can only overwrite bytes, not insert them.
    put16(header, large ? 20 : 0);
    header += current_.name;
    if (large) {
      put16(header, 0x0001);
      put16(header, 16);
      put64(header, 0);
      put64(header, 0);
    }
    data_start_ = current_.offset + header.size();
    return deflateReset(&deflater_.z) == Z_OK && out_.put(header);
  }

  bool write(std::span<const uint8_t> data) {
    current_.crc = static_cast<uint32_t>(crc32(current_.crc, data.data(), static_cast<uInt>(data.size())));
    current_.size += data.size();
    return deflate_into(data, Z_NO_FLUSH);
  }

  bool finish() {
    if (!deflate_into({}, Z_FINISH)) return false;
    // Measured after the stream was ended, since Z_FINISH can still put out data.
    current_.compressed = out_.offset() - data_start_;
    std::string fields;
    put32(fields, current_.crc);
    if (!current_.large) {
      put32(fields, static_cast<uint32_t>(current_.compressed));
      put32(fields, static_cast<uint32_t>(current_.size));
      // 14 is where the CRC-32 starts: a 4-byte signature and five 2-byte fields come before it.
      // The 12 bytes patched are CRC-32, compressed size and size.
      if (!out_.patch(current_.offset + 14, fields)) return false;
    } else {
      std::string sizes;
      put64(sizes, current_.size);
      put64(sizes, current_.compressed);
      // Only the CRC-32 is patched in the fixed part; its size fields keep their markers. The real
      // sizes, uncompressed first, go to the extra field, after 30 bytes of fixed header, the
      // name, and 4 bytes of tag and length.
      if (!out_.patch(current_.offset + 14, fields) ||
          !out_.patch(current_.offset + 30 + current_.name.size() + 4, sizes))
        return false;
    }
    entries_.push_back(std::move(current_));
    return true;
  }

  // For use between start() and finish(): the entry is not yet in entries_, so cutting its bytes
  // is enough. After finish() the directory would name data that is gone.
  bool abort() { return out_.cut(current_.offset); }

  // The central directory and the end records, then everything to the descriptor.
  bool close() {
    uint64_t directory_offset = out_.offset();
    for (const CentralEntry& e : entries_) {
      zip_format::CentralZip64 wide = zip_format::central_zip64(e.large, e.offset);
      std::string extra;
      // Holds the values whose 32-bit field carries the marker, in the order the format fixes. A
      // small file at offset 5 GiB gets 8 bytes of offset, and 8 + 4 = 12 as the extra length.
      if (wide.sizes) {
        put64(extra, e.size);
        put64(extra, e.compressed);
      }
      if (wide.offset) put64(extra, e.offset);
      std::string header;
      put32(header, 0x02014b50);
      put16(header, kMadeByUnix | kVersionZip64);
      put16(header, version_needed(e.large, e.offset));
      put16(header, e.flags);
      put16(header, kDeflate);
      put16(header, e.stamp.time);
      put16(header, e.stamp.date);
      put32(header, e.crc);
      put32(header, wide.sizes ? kMax32 : static_cast<uint32_t>(e.compressed));
      put32(header, wide.sizes ? kMax32 : static_cast<uint32_t>(e.size));
      put16(header, static_cast<uint16_t>(e.name.size()));
      put16(header, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
      put16(header, 0);  // comment
      put16(header, 0);  // disk
      put16(header, 0);  // internal attributes
      put32(header, kExternalAttributes);
      put32(header, wide.offset ? kMax32 : static_cast<uint32_t>(e.offset));
      header += e.name;
      if (!extra.empty()) {
        put16(header, 0x0001);
        put16(header, static_cast<uint16_t>(extra.size()));
        header += extra;
      }
      if (!out_.put(header)) return false;
    }
    uint64_t directory_end = out_.offset();
    uint64_t directory_size = directory_end - directory_offset;
    uint64_t count = entries_.size();
    std::string end;
    if (zip_format::needs_zip64_end(count, directory_size, directory_offset)) {
      put32(end, 0x06064b50);
      // 2 + 2 + 4 + 4 + 4 * 8 = 44; the signature and this field itself are not counted.
      put64(end, 44);  // the record's size after this field
      put16(end, kMadeByUnix | kVersionZip64);
      put16(end, kVersionZip64);
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, directory_size);
      put64(end, directory_offset);
      put32(end, 0x07064b50);
      put32(end, 0);
      // The ZIP64 end record begins where the directory ended, so the locator points there.
      put64(end, directory_end);
      put32(end, 1);
    }
    uint16_t classic_count = count >= kMax16 ? kMax16 : static_cast<uint16_t>(count);
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, classic_count);
    put16(end, classic_count);
    put32(end, clamp32(directory_size));
    put32(end, clamp32(directory_offset));
    put16(end, 0);  // comment
    return out_.put(end) && out_.flush();
  }

 private:
  // Lets deflate write straight into the output buffer, one round for each stretch of free room.
  // Without Z_FINISH it is done when the input is used up and room was left over, since a
  // completely filled buffer may mean that more output is waiting. With Z_FINISH only Z_STREAM_END
  // counts. Z_BUF_ERROR is no failure here: it reports a round that had nothing left to do.
  bool deflate_into(std::span<const uint8_t> data, int mode) {
    z_stream& z = deflater_.z;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z.next_out = out_.space();
      z.avail_out = static_cast<uInt>(out_.room());
      int rc = deflate(&z, mode);
      if (rc == Z_STREAM_ERROR) return false;
      size_t produced = out_.room() - z.avail_out;
      bool full = z.avail_out == 0;
      if (!out_.commit(produced)) return false;
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && !full)) return true;
    }
  }

  Output out_;
  Deflater deflater_;
  CentralEntry current_;
  uint64_t data_start_ = 0;
  std::vector<CentralEntry> entries_;
};

// Reads what is left of the file into the writer; nothing when a read fails or the length
// differs from `size`.
std::optional<std::string> copy_into(ZipWriter& zip, int fd, uint64_t size, std::span<uint8_t> block, bool& zip_failed) {
  holvane_base::Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    // Asks for one byte past size to notice growth: for size 100 it asks for 101, and a 101st byte
    // ends the copy before that block is hashed or written. total does not exceed size here, so
    // the request is at least 1.
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size + 1 - total));
    ssize_t n = retry_eintr([&] { return ::read(fd, block.data(), want); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > size) return std::nullopt;
    auto got = block.first(static_cast<size_t>(n));
    hash.update(got);
    if (!zip.write(got)) {
      // Separates a broken output, which ends the run, from a changed source, which costs only
      // this entry.
      zip_failed = true;
      return std::nullopt;
    }
  }
  if (total != size) return std::nullopt;
  auto digest = hash.finish();
  return holvane_base::hex_lower(digest);
}

UniqueFd open_regular(const std::filesystem::path& path, struct stat& st) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 in 400-year eras of 146097 days; years start in March, so the leap day
  // falls last. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day
  // 1, month 1 and, after the correction for January, 1970.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::optional<holvane_base::TimePoint> modified_of(const FileMeta& meta) {
  return holvane_base::TimePoint{meta.mtime_sec, static_cast<uint32_t>(meta.mtime_nsec)};
}

namespace zip_format {

DosTime dos_time(std::optional<holvane_base::TimePoint> modified, int32_t utc_offset_minutes) {
  if (!modified || modified->secs < 0) return kDosFallback;
  int64_t local = 0;
  if (__builtin_add_overflow(modified->secs, static_cast<int64_t>(utc_offset_minutes) * 60, &local))
    return kDosFallback;
  // Rounds down for negative values, so secs_of_day stays within 0 to 86399: local -3600 gives day
  // -1 and 82800 seconds.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs_of_day = local - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < 1980 || year > 2107) return kDosFallback;
  auto hour = static_cast<unsigned>(secs_of_day / 3600);
  auto minute = static_cast<unsigned>(secs_of_day / 60 % 60);
  auto second = static_cast<unsigned>(secs_of_day % 60);
  // Seconds are kept in steps of two: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079 and reads
  // back as 13:45:30. 2024-03-05 gives 44 << 9 | 3 << 5 | 5 = 22629; seven bits for the year
  // explain the range 1980 to 2107.
  return DosTime{static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
                 static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day)};
}

CentralZip64 central_zip64(bool large, uint64_t local_header_offset) {
  return CentralZip64{large, local_header_offset >= kMax32};
}

bool needs_zip64_end(uint64_t entries, uint64_t directory_size, uint64_t directory_offset) {
  return entries >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
}

}  // namespace zip_format

std::string entry_name(const Taken& file) {
  std::string name;
  for (const std::string& c : file.components) {
    if (!name.empty()) name += '/';
    name += c;
  }
  return name;
}

// The returned Written items point into files, which must outlive them. On failure the bytes
// written so far stay in the file behind fd; nothing here removes it.
std::expected<Packed, Failed> write_zip(const index::Index& index, int32_t utc_offset_minutes,
                                        std::span<const Taken> files, UniqueFd fd) {
  ZipWriter zip(fd.get());
  if (!zip.ok()) return std::unexpected(kNotWritten);
  Packed packed;
  packed.written.reserve(files.size());
  auto block = std::make_unique<std::array<uint8_t, kCopyBlock>>();
  for (const Taken& file : files) {
    if (index.closing()) return std::unexpected(kClosing);
    struct stat st {};
    UniqueFd source = open_regular(file.path, st);
    // A source that is gone, replaced or of another size since the walk is skipped, and the
    // remaining files are still packed.
    if (!source || static_cast<uint64_t>(st.st_size) != file.meta.size ||
        static_cast<uint64_t>(st.st_dev) != file.meta.device || static_cast<uint64_t>(st.st_ino) != file.meta.inode) {
      ++packed.skipped;
      continue;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (before_copy_hook) before_copy_hook(file);
    if (!zip.start(entry_name(file), zip_format::dos_time(modified_of(file.meta), utc_offset_minutes),
                   zip_format::large_file(size)))
      return std::unexpected(kNotWritten);
    bool zip_failed = false;
    std::optional<std::string> sha256 = copy_into(zip, source.get(), size, *block, zip_failed);
    if (zip_failed) return std::unexpected(kNotWritten);
    if (!sha256) {
      if (!zip.abort()) return std::unexpected(kNotWritten);
      ++packed.skipped;
      continue;
    }
    if (!zip.finish()) return std::unexpected(kNotWritten);
    packed.written.push_back(Written{std::move(*sha256), &file, size});
  }
  if (!zip.close()) return std::unexpected(kNotWritten);
  // close() has only handed the bytes to the system; success is reported after they are synced.
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return std::unexpected(kNotWritten);
  return packed;
}

// Ownership moves from fd to the stdio stream, then to the zip source, then to the reader, and
// each failure branch releases what is owned at that point. zip_open_from_source takes the source
// only on success; otherwise it is freed here, which also closes the stream.
ZipReader open_zip_reader(UniqueFd fd, int flags) {
  // stdio gives libzip its 8 KiB (BUFSIZ) input buffer.
  FILE* stream = ::fdopen(fd.get(), "rb");
  if (stream == nullptr) return nullptr;
  fd.release();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    zip_error_fini(&error);
    return nullptr;
  }
  ZipReader za(zip_open_from_source(source, flags, &error));
  zip_error_fini(&error);
  if (!za) zip_source_free(source);
  return za;
}

namespace {

bool entry_matches(zip_t* za, zip_uint64_t i, const Written& expected, std::span<uint8_t> block) {
  const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  if (name == nullptr || entry_name(*expected.file) != name) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) != 0) return false;
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC) || st.size != expected.size) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, i, 0));
  if (!file) return false;
  holvane_base::Sha256 hash;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > expected.size) return false;
    auto got = block.first(static_cast<size_t>(n));
    hash.update(got);
    crc = crc32(crc, got.data(), static_cast<uInt>(got.size()));
  }
  return total == expected.size && crc == st.crc && holvane_base::hex_lower(hash.finish()) == expected.sha256;
}

}  // namespace

std::expected<void, Failed> verify(const std::filesystem::path& path, std::span<const Written> written) {
  struct stat st {};
  UniqueFd fd = open_regular(path, st);
  if (!fd) return std::unexpected(kNotVerified);
  const ZipReader za = open_zip_reader(std::move(fd), ZIP_RDONLY | ZIP_CHECKCONS);
  if (!za) return std::unexpected(kNotVerified);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) != written.size()) return std::unexpected(kNotVerified);
  auto block = std::make_unique<std::array<uint8_t, kCopyBlock>>();
  // Positions can be compared directly: finish() and write_zip append in the same order, and
  // close() writes the directory in that order.
  for (size_t i = 0; i < written.size(); ++i) {
    if (!entry_matches(za.get(), i, written[i], *block)) return std::unexpected(kNotVerified);
  }
  return {};
}

std::expected<std::filesystem::path, Failed> free_archive_name(const holvane_core::archive::ArchiveJob& job) {
  auto is_free = [](const std::filesystem::path& candidate) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as taken, and so does a name whose
    // check fails with an error other than ENOENT.
    return ::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT;
  };
  std::filesystem::path candidate = job.archives / job.file_name;
  if (is_free(candidate)) return candidate;
  for (uint32_t n = 2; n <= 1000; ++n) {
    candidate = job.archives / holvane_core::paths::with_number(job.file_name, n);
    if (is_free(candidate)) return candidate;
  }
  return std::unexpected(kNotWritten);
}

}  // namespace holvane_server::archive
