/*
 * Checks two byte-count formatters against one table: the full form keeps one decimal from KB
 * upwards, while the short form drops a decimal of zero. Both are called on the same input, so a
 * change in rounding or unit choice shows in both columns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/sizes.hpp"

namespace {

using holvane_core::sizes::format_size;
using holvane_core::sizes::format_size_short;

TEST(Sizes, DecimalUnitsRoundedHalfUpToTenths) {
  struct Case {
    uint64_t bytes;
    const char* full;
    // Differs from the full text just where the tenth is zero: 1'049 gives "1.0 KB" and "1 KB",
    // while 1'050 reaches the half, rounds up and reads "1.1 KB" in both.
    const char* short_form;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {999, "999 B", "999 B"},
      {1'000, "1.0 KB", "1 KB"},
      {1'049, "1.0 KB", "1 KB"},
      {1'050, "1.1 KB", "1.1 KB"},
      {999'949, "999.9 KB", "999.9 KB"},
      // Would round to 1000.0 KB: the next unit takes over.
      {999'950, "1.0 MB", "1 MB"},
      {1'049'999, "1.0 MB", "1 MB"},
      {1'050'000, "1.1 MB", "1.1 MB"},
      {1'250'000, "1.3 MB", "1.3 MB"},
      {1'500'000, "1.5 MB", "1.5 MB"},
      {999'949'999, "999.9 MB", "999.9 MB"},
      {999'950'000, "1.0 GB", "1 GB"},
      {2'000'000'000, "2.0 GB", "2 GB"},
      {999'949'999'999, "999.9 GB", "999.9 GB"},
      {999'950'000'000, "1.0 TB", "1 TB"},
      // No unit above TB.
      {999'999'999'999'999'999, "1000000.0 TB", "1000000 TB"},
      // The product needs more than 64 bits.
      {std::numeric_limits<uint64_t>::max(), "18446744.1 TB", "18446744.1 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_size(c.bytes), c.full) << c.bytes;
    EXPECT_EQ(format_size_short(c.bytes), c.short_form) << c.bytes;
  }
}

}  // namespace
