#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/adapters/activation.hpp"

namespace activation = holvane_desktop::adapters::activation;

// A startup id ends in "_TIME" and the X server time of the click that launched; anything else
// after the last such mark gives no time.
TEST(StartupTime, IsTheNumberAfterTheLastTimeMark) {
  struct Case {
    std::string_view id;
    std::optional<uint32_t> time;
  };
  const Case cases[] = {
      {"launcher-4242-host-holvane-0_TIME123456", 123456u},
      {"my_TIME_app-1-host-x-2_TIME77", 77u},
      {"x_TIME4294967295", 4294967295u},
      {"x_TIME4294967296", std::nullopt},
      {"x_TIME0", std::nullopt},
      {"x_TIME", std::nullopt},
      {"x_TIME12a", std::nullopt},
      {"x_TIME-1", std::nullopt},
      {"x_TIME 12", std::nullopt},
      {"kwin-42_ab.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(activation::startup_time(c.id), c.time) << c.id;
}
