/*
 * Packs small trees into zip archives and checks the result from three sides: through libzip, from
 * the raw bytes and with the server's own verify. Tests take a snapshot of each file with walked,
 * pack the list into a new archive, then pass the written records to verify. Those records point
 * back into the list of files, so the list must outlive them and must not be reallocated in
 * between. Changed sources must only drop their own entry, while a damaged archive or a list that
 * disagrees must fail verification. Time stamps, the zip64 limits and the choice of a free archive
 * name are tested on their own.
 */
#include "server/archive/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/paths.hpp"
#include "server/index.hpp"
#include "server/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using holvane_base::TimePoint;
using holvane_server::UniqueFd;
using holvane_server::archive::Packed;
using holvane_server::archive::Taken;
using holvane_server::archive::Written;
namespace zf = holvane_server::archive::zip_format;

// The same seed gives the same bytes, which lets a test make a second file with equal content.
// Random bytes hardly compress, so the packed size stays close to the given size.
std::string noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string sha_hex(std::string_view data) {
  auto digest = holvane_base::sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return holvane_base::hex_lower(digest);
}

// Stands in for the walk and records the metadata as of this call. Anything done to the file
// afterwards is a change that packing has to notice, so content, mode and mtime must be set first.
// lstat describes a link itself, not its target.
Taken walked(const fs::path& root, std::vector<std::string> components) {
  Taken t;
  t.path = root;
  for (const auto& c : components) t.path /= c;
  t.components = std::move(components);
  struct stat st {};
  EXPECT_EQ(::lstat(t.path.c_str(), &st), 0) << t.path;
  t.meta = holvane_server::folder::FileMeta::of(st);
  return t;
}

void set_mtime(const fs::path& p, int64_t secs) {
  // UTIME_OMIT leaves the access time alone, so only the modification time changes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// O_EXCL makes this fail when the file is already there, so a test can pack only once to the same
// path.
UniqueFd create_archive(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd.valid()) << p;
  return fd;
}

// An open index in a folder of its own, for the closing flag.
struct TestIndex {
  // Declared before index, so that it is destroyed after it and the folder outlives this reference
  // to the index.
  TempFolder data;
  std::shared_ptr<holvane_server::index::Index> index;
  TestIndex() {
    auto opened = holvane_server::index::Index::open(data.path());
    EXPECT_TRUE(opened.has_value());
    if (opened) index = *opened;
  }
};

uint16_t le16(const std::string& b, size_t at) {
  // The bytes go through uint8_t first. A plain char may be signed, and 0xFF would then widen to
  // -1 and set the upper bits as well.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }

// The central directory headers as written, read straight from the bytes.
struct RawCentral {
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint16_t extra_length = 0;
  uint32_t external = 0;
  std::string name;
};

// Starts from the last end record, takes the directory's offset from its byte 16 and steps from
// header to header until the signature no longer matches. It reads only the 32-bit offset, so it
// does not suit an archive whose offset has moved to the zip64 records.
std::vector<RawCentral> raw_central(const std::string& bytes) {
  std::vector<RawCentral> out;
  size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  EXPECT_EQ(le16(bytes, end + 20), 0) << "archive comment";
  size_t at = le32(bytes, end + 16);
  while (at + 46 <= bytes.size() && le32(bytes, at) == 0x02014b50) {
    RawCentral c;
    c.made_by = le16(bytes, at + 4);
    c.flags = le16(bytes, at + 8);
    c.method = le16(bytes, at + 10);
    c.time = le16(bytes, at + 12);
    c.date = le16(bytes, at + 14);
    uint16_t name_length = le16(bytes, at + 28);
    c.extra_length = le16(bytes, at + 30);
    EXPECT_EQ(le16(bytes, at + 32), 0) << "file comment";
    c.external = le32(bytes, at + 38);
    c.name = bytes.substr(at + 46, name_length);
    // A header has 46 fixed bytes, then the name and the extra field. A header for "DCIM/a.jpg"
    // without extra field takes 46 + 10 = 56 bytes. A file comment would follow too, but it was
    // just expected to be empty.
    at += 46 + name_length + c.extra_length;
    out.push_back(c);
  }
  return out;
}

struct ZipDiscard {
  // zip_discard frees the handle without writing anything back, so the archive under test keeps
  // its bytes.
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

ZipPtr open_zip(const fs::path& p) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks while opening, so a directory
  // that disagrees with its local headers already fails here.
  ZipPtr za(zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  EXPECT_TRUE(za) << "libzip error " << error;
  return za;
}

std::string read_entry(zip_t* za, zip_uint64_t i) {
  zip_file_t* f = zip_fopen_index(za, i, 0);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop ends on 0 at the end of the data and on -1 for an error. Without this check, a broken
  // entry would look like a short one.
  EXPECT_EQ(n, 0);
  zip_fclose(f);
  return out;
}

class ZipTest : public ::testing::Test {
 protected:
  TempFolder root;
  TempFolder archives;
  TestIndex index;
  // Built from archives, so it must be declared after it. The archive lies outside root and never
  // mixes with the files being packed.
  fs::path archive = archives / ".holvane-archive-00c0ffee00000001.tmp";

  // The offset is in minutes and shifts the stamps to local time. The result points into files, so
  // the caller has to keep that vector alive and unchanged.
  std::expected<Packed, holvane_server::archive::Failed> pack(const std::vector<Taken>& files, int32_t offset = 0) {
    return holvane_server::archive::write_zip(*index.index, offset, files, create_archive(archive));
  }
};

struct Source {
  std::vector<std::string> components;
  std::string content;
  int64_t mtime;
  mode_t mode;
};

TEST_F(ZipTest, EntriesReadBackWithTheirFields) {
  const std::vector<Source> sources = {
      {{"DCIM", "a.jpg"}, "hello, archive", 1710072059, 0644},  // 2024-03-10 12:00:59 UTC
      {{"DCIM", "Zo\xc3\xab.jpg"}, noise(150'000, 1), 1262304000, 0600},  // 2010-01-01 00:00:00 UTC
      {{"empty.txt"}, "", 1000000000, 0640},
      {{"Music", "deep", "x.bin"}, std::string(300'000, 'x') + noise(70'000, 2), 160000000, 0644},  // 1975
  };
  std::vector<Taken> files;
  for (const Source& s : sources) {
    fs::path dir = root.path();
    // Appends one component at a time and creates each level. A single component such as
    // "empty.txt" never enters the loop, and its file goes straight into root.
    for (size_t i = 0; i + 1 < s.components.size(); ++i) fs::create_directories(dir /= s.components[i]);
    fs::path p = dir / s.components.back();
    write_file(p, s.content);
    ASSERT_EQ(::chmod(p.c_str(), s.mode), 0);
    // Comes after the write, which would set the mtime to now, and before walked, which records
    // it.
    set_mtime(p, s.mtime);
    files.push_back(walked(root.path(), s.components));
  }
  auto packed = pack(files, 120);
  ASSERT_TRUE(packed.has_value()) << int(packed.error().reason);
  EXPECT_EQ(packed->skipped, 0u);
  ASSERT_EQ(packed->written.size(), sources.size());

  ZipPtr za = open_zip(archive);
  ASSERT_TRUE(za);
  ASSERT_EQ(zip_get_num_entries(za.get(), 0), static_cast<zip_int64_t>(sources.size()));
  std::vector<RawCentral> raw = raw_central(read_file(archive));
  ASSERT_EQ(raw.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    std::string name = holvane_server::archive::entry_name(files[i]);
    SCOPED_TRACE(name);
    // The records point at the caller's own elements, not at copies.
    EXPECT_EQ(packed->written[i].file, &files[i]);
    EXPECT_EQ(packed->written[i].size, s.content.size());
    EXPECT_EQ(packed->written[i].sha256, sha_hex(s.content));

    EXPECT_STREQ(zip_get_name(za.get(), i, ZIP_FL_ENC_RAW), name.c_str());
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za.get(), i, 0, &st), 0);
    EXPECT_EQ(st.size, s.content.size());
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(st.crc, crc32(0, reinterpret_cast<const Bytef*>(s.content.data()), static_cast<uInt>(s.content.size())));
    EXPECT_EQ(read_entry(za.get(), i), s.content);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits are the Unix mode: 0x81A4 is octal 0100644, a regular file with 0644. The
    // sources have modes 0644, 0600 and 0640, so the mode of the file on disk is not carried over.
    EXPECT_EQ(attributes, 0x81A40000u);

    // libzip turns the stamp into a time_t through mktime; compare in the same terms.
    zf::DosTime expected = zf::dos_time(TimePoint::from_secs(s.mtime), 120);
    struct tm tm {};
    // DOS dates count years from 1980 and struct tm from 1900, hence the 80. For 2024 the field
    // holds 44, which gives 124. Months start at 1 in the one and at 0 in the other, and seconds
    // are stored in steps of two.
    tm.tm_year = (expected.date >> 9) + 80;
    tm.tm_mon = ((expected.date >> 5) & 15) - 1;
    tm.tm_mday = expected.date & 31;
    tm.tm_hour = expected.time >> 11;
    tm.tm_min = (expected.time >> 5) & 63;
    tm.tm_sec = (expected.time & 31) * 2;
    // Leaves daylight saving to mktime, so that the result does not depend on the time zone of the
    // machine running the test.
    tm.tm_isdst = -1;
    EXPECT_EQ(st.mtime, std::mktime(&tm));

    EXPECT_EQ(raw[i].name, name);
    EXPECT_EQ(raw[i].made_by >> 8, 3);
    EXPECT_EQ(raw[i].method, 8);
    // Bit 11 marks a name as UTF-8. Only "Zo\xc3\xab.jpg" has bytes beyond ASCII, so the other
    // entries must leave the bit clear.
    EXPECT_EQ(raw[i].flags, name.find('\xc3') == std::string::npos ? 0 : 1 << 11);
    EXPECT_EQ(raw[i].extra_length, 0);
    EXPECT_EQ(raw[i].time, expected.time);
    EXPECT_EQ(raw[i].date, expected.date);
  }
  // 2024-03-10 14:00:58 local; 1975 falls back to 1980-01-01 00:00:00.
  EXPECT_EQ(raw[0].time, 14 << 11 | 0 << 5 | 29);
  // The year field holds 44, so the value is 44 * 512 + 3 * 32 + 10 = 22,634.
  EXPECT_EQ(raw[0].date, (2024 - 1980) << 9 | 3 << 5 | 10);
  EXPECT_EQ(raw[3].time, zf::kDosFallback.time);
  EXPECT_EQ(raw[3].date, zf::kDosFallback.date);

  EXPECT_TRUE(holvane_server::archive::verify(archive, packed->written).has_value());
}

// Checks that the offset is applied before the range check, and that fractions and odd seconds are
// cut off, not rounded. 12:00:59.999999999 UTC with +120 minutes becomes 14:00:58, while the first
// second of 1980 with -1 minute lands in 1979 and gets the fallback. The last case would overflow
// 64 bits when the offset is added.
TEST(ZipFormat, DosTimes) {
  struct Case {
    std::optional<TimePoint> modified;
    int32_t offset;
    zf::DosTime expected;
  };
  auto dos = [](int y, int mo, int d, int h, int mi, int s) {
    return zf::DosTime{static_cast<uint16_t>(h << 11 | mi << 5 | s / 2), static_cast<uint16_t>((y - 1980) << 9 | mo << 5 | d)};
  };
  const Case cases[] = {
      {TimePoint{1710072059, 999'999'999}, 120, dos(2024, 3, 10, 14, 0, 58)},
      {TimePoint::from_secs(1710072059), -600, dos(2024, 3, 10, 2, 0, 58)},
      {TimePoint::from_secs(1710108000), 120, dos(2024, 3, 11, 0, 0, 0)},   // crosses midnight
      {TimePoint::from_secs(951782400), 0, dos(2000, 2, 29, 0, 0, 0)},      // leap day
      {TimePoint::from_secs(315532800), 0, dos(1980, 1, 1, 0, 0, 0)},
      {TimePoint::from_secs(315532800), -1, zf::kDosFallback},               // 1979 locally
      {TimePoint::from_secs(4354819199), 0, dos(2107, 12, 31, 23, 59, 58)},
      {TimePoint::from_secs(4354819200), 0, zf::kDosFallback},               // 2108
      {TimePoint::from_secs(160000000), 0, zf::kDosFallback},                // 1975
      {TimePoint::from_secs(5680281600), 0, zf::kDosFallback},               // 2150
      {TimePoint{-1, 0}, 600, zf::kDosFallback},                             // before 1970 UTC
      {std::nullopt, 0, zf::kDosFallback},
      {TimePoint::from_secs(INT64_MAX - 10), INT32_MAX, zf::kDosFallback},   // overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modified ? c.modified->secs : -999);
    EXPECT_EQ(zf::dos_time(c.modified, c.offset), c.expected);
  }
}

TEST(ZipFormat, Zip64FieldChoice) {
  EXPECT_FALSE(zf::large_file(0));
  EXPECT_FALSE(zf::large_file(4'278'190'078));
  // The limit sits 16 MiB below 0xFFFFFFFF, so a file is treated as large before its size stops
  // fitting in 32 bits.
  EXPECT_TRUE(zf::large_file(4'278'190'079));
  EXPECT_TRUE(zf::large_file(0xFFFFFFFFull + 1));

  EXPECT_EQ(zf::central_zip64(false, 0), (zf::CentralZip64{false, false}));
  EXPECT_EQ(zf::central_zip64(true, 0), (zf::CentralZip64{true, false}));
  EXPECT_EQ(zf::central_zip64(false, 0xFFFFFFFE), (zf::CentralZip64{false, false}));
  // 0xFFFFFFFF would fit in the field, but there it means that the real value is in the zip64
  // extra field. The last plain offset is therefore 0xFFFFFFFE.
  EXPECT_EQ(zf::central_zip64(false, 0xFFFFFFFF), (zf::CentralZip64{false, true}));
  EXPECT_EQ(zf::central_zip64(true, 0x100000000), (zf::CentralZip64{true, true}));

  struct End {
    uint64_t entries, size, offset;
    bool zip64;
  };
  // Any one of the three values is enough to require the records. The limits are themselves the
  // marker values, 65,535 for the count and 0xFFFFFFFF for size and offset, so reaching them
  // already counts.
  const End ends[] = {
      {0, 0, 0, false},
      {65'534, 0xFFFFFFFE, 0xFFFFFFFE, false},
      {65'535, 0, 0, true},
      {100'000, 0, 0, true},
      {1, 0xFFFFFFFF, 0, true},
      {1, 0, 0xFFFFFFFF, true},
      {1, 0, 0x1'0000'0000, true},
  };
  for (const End& e : ends) {
    EXPECT_EQ(zf::needs_zip64_end(e.entries, e.size, e.offset), e.zip64) << e.entries << " " << e.size << " " << e.offset;
  }
}

// The entries of a large tree need the zip64 end records; libzip must read them back.
TEST_F(ZipTest, MoreThan65535EntriesUseZip64EndRecords) {
  write_file(root / "same.txt", "one");
  std::vector<Taken> files;
  constexpr size_t kCount = 65'536;
  files.reserve(kCount);
  // One file on disk serves for all entries: path and metadata stay the same and only the
  // components, which form the entry name, differ.
  Taken one = walked(root.path(), {"same.txt"});
  for (size_t i = 0; i < kCount; ++i) {
    Taken t = one;
    t.components = {"d" + std::to_string(i % 7), "f" + std::to_string(i) + ".txt"};
    files.push_back(std::move(t));
  }
  auto packed = pack(files);
  ASSERT_TRUE(packed.has_value());
  ASSERT_EQ(packed->written.size(), kCount);
  std::string bytes = read_file(archive);
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);
  size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  // The 16-bit count holds only the marker, and the real 65,536 is in the zip64 record.
  EXPECT_EQ(le16(bytes, end + 10), 0xFFFF);

  ZipPtr za = open_zip(archive);
  ASSERT_TRUE(za);
  EXPECT_EQ(zip_get_num_entries(za.get(), 0), static_cast<zip_int64_t>(kCount));
  // The last index is 65,535, and 65,535 % 7 = 1, hence folder d1.
  EXPECT_STREQ(zip_get_name(za.get(), kCount - 1, ZIP_FL_ENC_RAW), "d1/f65535.txt");
  EXPECT_EQ(read_entry(za.get(), kCount - 1), "one");
  EXPECT_TRUE(holvane_server::archive::verify(archive, packed->written).has_value());
}

// What happens to the middle file of three, after the walk or during its copy.
enum class Change { GrowsDuringCopy, ShrinksDuringCopy, Removed, Replaced, NowSymlink, NowFolder, SizeDiffers };

std::string change_name(const ::testing::TestParamInfo<Change>& info) {
  // Indexed by the value of the enumerator, so the order must match the one in Change.
  const char* names[] = {"GrowsDuringCopy", "ShrinksDuringCopy", "Removed", "Replaced",
                         "NowSymlink", "NowFolder", "SizeDiffers"};
  return names[static_cast<int>(info.param)];
}

// The hook is a plain function without captures, so the test passes the change and its target
// through these two globals. Both must be set before packing starts.
Change g_change;
fs::path g_target;

// Runs for each file that reaches the copy and acts only on the target. Both changes keep the same
// inode, so an identity check alone would not notice them: the file goes from 200,000 bytes to
// 200,001 or to 100.
void change_during_copy(const Taken& file) {
  if (file.path != g_target) return;
  if (g_change == Change::GrowsDuringCopy) {
    int fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
  } else if (g_change == Change::ShrinksDuringCopy) {
    ASSERT_EQ(::truncate(file.path.c_str(), 100), 0);
  }
}

class ChangedFile : public ZipTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangedFile, IsDroppedAndTheRestKept) {
  write_file(root / "a.txt", "first");
  write_file(root / "b.bin", noise(200'000, 3));  // beyond both buffers, so part of it reaches the disk
  write_file(root / "c.txt", "third");
  std::vector<Taken> files = {walked(root.path(), {"a.txt"}), walked(root.path(), {"b.bin"}),
                              walked(root.path(), {"c.txt"})};
  g_change = GetParam();
  g_target = files[1].path;
  switch (GetParam()) {
    case Change::Removed:
      fs::remove(g_target);
      break;
    case Change::Replaced:
      // Same seed and length, so content and size match the original. Only the metadata can show
      // that this is another file.
      write_file(root / "new.bin", noise(200'000, 3));
      fs::rename(root / "new.bin", g_target);
      break;
    case Change::NowSymlink:
      fs::rename(g_target, root / "moved.bin");
      // The link leads to the very file that was recorded, so following it would find nothing
      // changed. The entry must be dropped because the path is now a link.
      fs::create_symlink(root / "moved.bin", g_target);
      break;
    case Change::NowFolder:
      fs::remove(g_target);
      fs::create_directory(g_target);
      break;
    case Change::SizeDiffers:
      // Here the file stays as it is and the record is wrong by one byte.
      files[1].meta.size += 1;
      break;
    // The two changes during the copy are made later, by the hook.
    default:
      break;
  }
  holvane_server::archive::before_copy_hook = change_during_copy;
  auto packed = pack(files);
  // Reset before the first assertion, because a failing ASSERT leaves the test and the hook would
  // stay set for the tests after it.
  holvane_server::archive::before_copy_hook = nullptr;
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->skipped, 1u);
  ASSERT_EQ(packed->written.size(), 2u);
  EXPECT_EQ(packed->written[0].file, &files[0]);
  EXPECT_EQ(packed->written[1].file, &files[2]);

  ZipPtr za = open_zip(archive);
  ASSERT_TRUE(za);
  // The dropped entry must leave no gap: c.txt takes index 1, and its offset has to be right even
  // though part of b.bin had been written before it.
  ASSERT_EQ(zip_get_num_entries(za.get(), 0), 2);
  EXPECT_STREQ(zip_get_name(za.get(), 1, ZIP_FL_ENC_RAW), "c.txt");
  EXPECT_EQ(read_entry(za.get(), 1), "third");
  EXPECT_TRUE(holvane_server::archive::verify(archive, packed->written).has_value());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedFile,
                         ::testing::Values(Change::GrowsDuringCopy, Change::ShrinksDuringCopy, Change::Removed,
                                           Change::Replaced, Change::NowSymlink, Change::NowFolder,
                                           Change::SizeDiffers),
                         change_name);

// Losing every file is still a success. The result is a valid archive with no entries, and the
// caller can tell from written and skipped.
TEST_F(ZipTest, EveryFilePassedOverGivesAnEmptyArchive) {
  write_file(root / "a.txt", "x");
  std::vector<Taken> files = {walked(root.path(), {"a.txt"})};
  fs::remove(root / "a.txt");
  auto packed = pack(files);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->written.empty());
  EXPECT_EQ(packed->skipped, 1u);
  ZipPtr za = open_zip(archive);
  ASSERT_TRUE(za);
  EXPECT_EQ(zip_get_num_entries(za.get(), 0), 0);
}

TEST_F(ZipTest, StopsWhenTheIndexIsClosing) {
  write_file(root / "a.txt", "x");
  std::vector<Taken> files = {walked(root.path(), {"a.txt"})};
  // Closed before packing starts, while the file is still there and readable, so the closing flag
  // is the only reason to stop.
  index.index->close();
  auto packed = pack(files);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().reason, 7);
}

TEST_F(ZipTest, AnUnwritableDescriptorFails) {
  write_file(root / "a.txt", "x");
  // The file has to exist before it can be opened read-only, which rules out pack, whose
  // create_archive insists on a new file.
  write_file(archive, "");
  std::vector<Taken> files = {walked(root.path(), {"a.txt"})};
  auto packed = holvane_server::archive::write_zip(*index.index, 0, files,
                                                   UniqueFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().reason, 5);
}

// Ways the archive or the list can disagree; each must fail verification.
enum class Damage { FlippedByte, Truncated, NotThere, MissingEntry, ExtraEntry, WrongSha, WrongSize, WrongName };

std::string damage_name(const ::testing::TestParamInfo<Damage>& info) {
  const char* names[] = {"FlippedByte", "Truncated", "NotThere", "MissingEntry",
                         "ExtraEntry", "WrongSha", "WrongSize", "WrongName"};
  return names[static_cast<int>(info.param)];
}

class DamagedArchive : public ZipTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedArchive, FailsVerification) {
  write_file(root / "a.bin", noise(50'000, 4));
  write_file(root / "b.txt", "second");
  std::vector<Taken> files = {walked(root.path(), {"a.bin"}), walked(root.path(), {"b.txt"})};
  Taken other = walked(root.path(), {"b.txt"});
  other.components = {"other.txt"};
  auto packed = pack(files);
  ASSERT_TRUE(packed.has_value());
  // Proves that the untouched archive passes, so the failure further down can only come from the
  // damage.
  ASSERT_TRUE(holvane_server::archive::verify(archive, packed->written).has_value());
  std::vector<Written> written = packed->written;
  std::string bytes = read_file(archive);
  switch (GetParam()) {
    case Damage::FlippedByte:
      // Skips the 30 fixed bytes of the local header and the 5 of "a.bin". The 50,000 random bytes
      // hardly shrink, so position 25,000 is about halfway through the data.
      bytes[30 + 5 + 25'000] ^= 0x01;  // inside the first entry's compressed data
      write_file(archive, bytes);
      break;
    case Damage::Truncated:
      // The end record takes 22 bytes when there is no comment, so cutting 10 leaves it
      // incomplete.
      write_file(archive, bytes.substr(0, bytes.size() - 10));
      break;
    case Damage::NotThere:
      fs::remove(archive);
      break;
    case Damage::MissingEntry:
      // The list now names three entries and the archive holds two. ExtraEntry is the reverse,
      // with one name for two entries.
      written.push_back(written.back());
      break;
    case Damage::ExtraEntry:
      written.pop_back();
      break;
    case Damage::WrongSha:
      written[1].sha256 = sha_hex("something else");
      break;
    case Damage::WrongSize:
      written[1].size += 1;
      break;
    case Damage::WrongName:
      // Size and hash still match b.txt, so only the comparison of names can catch this.
      written[1].file = &other;
      break;
  }
  auto verified = holvane_server::archive::verify(archive, written);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().reason, 6);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedArchive,
                         ::testing::Values(Damage::FlippedByte, Damage::Truncated, Damage::NotThere,
                                           Damage::MissingEntry, Damage::ExtraEntry, Damage::WrongSha,
                                           Damage::WrongSize, Damage::WrongName),
                         damage_name);

TEST(FreeArchiveName, PicksTheFirstFreeName) {
  enum class Put { File, Folder, DanglingLink };
  struct Case {
    std::vector<uint32_t> taken;  // 1 is the plain name
    Put put;
    std::optional<std::string> expected;
  };
  std::vector<uint32_t> up_to_999, up_to_1000;
  // up_to_1000 receives just the number 1000 here. The next line puts 1 to 999 in front of it.
  for (uint32_t n = 1; n <= 1000; ++n) (n < 1000 ? up_to_999 : up_to_1000).push_back(n);
  up_to_1000.insert(up_to_1000.begin(), up_to_999.begin(), up_to_999.end());
  const Case cases[] = {
      {{}, Put::File, "dev-2024-03.zip"},
      {{1}, Put::File, "dev-2024-03 (2).zip"},
      {{1}, Put::Folder, "dev-2024-03 (2).zip"},
      {{1}, Put::DanglingLink, "dev-2024-03 (2).zip"},
      {{1, 2, 4}, Put::File, "dev-2024-03 (3).zip"},
      {up_to_999, Put::File, "dev-2024-03 (1000).zip"},
      {up_to_1000, Put::File, std::nullopt},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    holvane_core::archive::ArchiveJob job;
    job.archives = folder.path();
    job.file_name = "dev-2024-03.zip";
    for (uint32_t n : c.taken) {
      fs::path p = folder / (n == 1 ? job.file_name : holvane_core::paths::with_number(job.file_name, n));
      if (c.put == Put::File) write_file(p, "");
      if (c.put == Put::Folder) fs::create_directory(p);
      // An existence check that follows links would call this name free, although the link already
      // occupies it.
      if (c.put == Put::DanglingLink) fs::create_symlink(folder / "nowhere", p);
    }
    // The search takes the first gap, so with 1, 2 and 4 in use it gives (3). 1000 is the last
    // number tried; once that is taken too, the result is an error.
    auto name = holvane_server::archive::free_archive_name(job);
    SCOPED_TRACE(c.taken.size());
    if (c.expected) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, folder / *c.expected);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().reason, 5);
    }
  }
}

}  // namespace
