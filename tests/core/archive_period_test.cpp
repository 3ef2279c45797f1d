/*
 * Checks the text labels of archive periods and their link to five-minute slots counted from 1970.
 * Labels come as a month or as a minute within a day; parsing must give back the same text, and
 * parsed periods must sort by time. Slot labels are compared both as text and as parsed periods,
 * so the two ways of making a period have to agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/archive.hpp"

using holvane_core::archive::ArchivePeriod;
using holvane_core::archive::slot_label;

TEST(ArchivePeriod, ParseAcceptsWellFormedLabels) {
  for (const char* label : {"2025-01", "2025-12", "0000-01", "9999-12", "2024-02-29T23:55", "2000-02-29T00:00",
                            "2025-01-31T10:05", "2025-04-30T00:00", "1970-01-01T00:00"}) {
    auto period = ArchivePeriod::parse(label);
    ASSERT_TRUE(period.has_value()) << label;
    EXPECT_EQ(period->label(), label);
  }
}

TEST(ArchivePeriod, ParseRefusesEverythingElse) {
  // Several entries have the right length and fail on one detail: minute 03 is no multiple of
  // five, 1900 is no leap year, and the last one starts with a full-width digit. Its literal is
  // split because the hex escape would otherwise swallow the digits after it.
  for (const char* label : {"2025-00", "2025-13", "2025-1", "2025-001", "", "2025_01", "+025-01", " 2025-01",
                            "2025-01 ", "2025-0a", "20250101", "2023-02-29T10:00", "1900-02-29T10:00",
                            "2025-04-31T10:00", "2025-01-00T10:00", "2025-01-31T10:03", "2025-01-31T24:00",
                            "2025-01-31T10:60", "2025-01-31 10:00", "2025-01-31T10-00", "2025/01-31T10:00",
                            "2025-01-31T10:00Z", "2025-01-31T1:000", "\xEF\xBC\x92" "025-01"}) {
    EXPECT_FALSE(ArchivePeriod::parse(label).has_value()) << label;
  }
}

TEST(ArchivePeriod, SameFormLabelsSortInTimeOrder) {
  auto p = [](const char* s) { return *ArchivePeriod::parse(s); };
  EXPECT_LT(p("2025-01"), p("2025-02"));
  EXPECT_LT(p("2024-12"), p("2025-01"));
  EXPECT_LT(p("2025-01-31T23:55"), p("2025-02-01T00:00"));
  EXPECT_EQ(p("2025-03"), p("2025-03"));
}

TEST(SlotLabel, CivilTimeOfSlots) {
  struct Case {
    int64_t slot;
    const char* label;
  };
  // A slot is 300 seconds, so a day has 288 of them and slot 288 opens 2 January.
  const Case cases[] = {
      {0, "1970-01-01T00:00"},
      {1, "1970-01-01T00:05"},
      {-1, "1969-12-31T23:55"},
      {288, "1970-01-02T00:00"},
      {1735689600 / 300, "2025-01-01T00:00"},
      {1709251200 / 300 - 1, "2024-02-29T23:55"},      // the last slot of a leap day
      {951782400 / 300, "2000-02-29T00:00"},           // 2000 is a leap year
      {-62167219200 / 300, "0000-01-01T00:00"},        // the first labelled slot
      {253402300500 / 300, "9999-12-31T23:55"},        // the last labelled slot
  };
  for (const auto& c : cases) {
    auto label = slot_label(c.slot);
    ASSERT_TRUE(label.has_value()) << c.slot;
    EXPECT_EQ(label->label(), c.label) << c.slot;
    EXPECT_EQ(ArchivePeriod::parse(c.label), label) << c.slot;
  }
}

TEST(SlotLabel, OutsideYearsZeroTo9999GiveNothing) {
  // The first two lie one slot outside the labelled range on either side. The two extremes would
  // overflow 64 bits if multiplied by 300.
  for (int64_t slot : {int64_t{-62167219200 / 300 - 1}, int64_t{253402300800 / 300},
                       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_FALSE(slot_label(slot).has_value()) << slot;
  }
}
