#include "desktop/adapters/clock.hpp"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/adapters/environment.hpp"

namespace holvane_desktop::adapters::clock {

namespace {

// What the zone comes from: TZ's value in the environment as it was at start, and the default
// zone file, which glibc checks by its stat.
struct ZoneSource {
  std::optional<std::string> tz;
  bool file = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_secs = 0;
  int64_t mtime_nanos = 0;
  int64_t ctime_secs = 0;
  int64_t ctime_nanos = 0;

  friend bool operator==(const ZoneSource&, const ZoneSource&) = default;
};

ZoneSource zone_source() {
  ZoneSource source;
  // The live environment is the UI thread's to change (the activation token); this runs on every
  // thread that logs.
  source.tz = environment::current()->get("TZ");
  struct stat st {};
  if (::stat("/etc/localtime", &st) == 0) {
    source.file = true;
    source.dev = st.st_dev;
    source.ino = st.st_ino;
    source.size = st.st_size;
    source.mtime_secs = st.st_mtim.tv_sec;
    source.mtime_nanos = st.st_mtim.tv_nsec;
    source.ctime_secs = st.st_ctim.tv_sec;
    source.ctime_nanos = st.st_ctim.tv_nsec;
  }
  return source;
}

int32_t offset_at(int64_t secs) {
  static_assert(sizeof(time_t) == sizeof(int64_t));
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const long minutes = local.tm_gmtoff / 60;  // truncates towards zero
  if (minutes > 1439 || minutes < -1439) return 0;
  return static_cast<int32_t>(minutes);
}

// The zone source the C library's zone rules were last loaded from, and the offset of one minute
// of instants under it. A minute holds an entry only when its first and last second have the same
// offset: a minute with a change inside is never kept.
struct Remembered {
  std::mutex mutex;
  std::optional<ZoneSource> loaded;
  std::optional<ZoneSource> source;
  int64_t minute = 0;
  int32_t offset = 0;
};

Remembered& remembered() {
  static Remembered* r = new Remembered;  // never destroyed: threads may log while the process exits
  return *r;
}

}  // namespace

holvane_base::TimePoint SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

int32_t SystemClock::utc_offset(holvane_base::TimePoint at) const {
  const int64_t minute = at.secs / 60 - (at.secs % 60 < 0 ? 1 : 0);
  ZoneSource source = zone_source();
  Remembered& r = remembered();
  {
    std::lock_guard lock(r.mutex);
    if (r.source == source && r.minute == minute) return r.offset;
    // tzset reads TZ and the zone file again; only a changed source needs it. localtime_r keeps
    // the rules loaded last.
    if (r.loaded != source) {
      tzset();
      r.loaded = source;
    }
  }
  const int32_t offset = offset_at(at.secs);
  int64_t first = 0;
  int64_t last = 0;
  if (!__builtin_mul_overflow(minute, int64_t{60}, &first) && !__builtin_add_overflow(first, int64_t{59}, &last) &&
      offset_at(first) == offset && offset_at(last) == offset) {
    std::lock_guard lock(r.mutex);
    r.source = std::move(source);
    r.minute = minute;
    r.offset = offset;
  }
  return offset;
}

}  // namespace holvane_desktop::adapters::clock
