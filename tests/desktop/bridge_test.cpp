/*
 * Checks at compile time which argument types `RemoteShell::post` takes as a label, and at run
 * time that `StaticText` views a char array without its closing zero.
 */
#include "desktop/shell/bridge.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

using Event = holvane_core::app::Event;
using holvane_desktop::shell::bridge::RemoteShell;
using holvane_desktop::shell::bridge::StaticText;

namespace {

// Whether `post` takes a label of type T; a queued closure keeps the label, so only texts of
// static storage may.
template <typename T>
concept PostTakes = requires(const RemoteShell& shell, T label) { shell.post(label, Event{holvane_core::app::event::ShowWindow{}}); };

static_assert(PostTakes<const char (&)[16]>);
static_assert(PostTakes<StaticText>);
static_assert(!PostTakes<std::string_view>);
static_assert(!PostTakes<const std::string&>);
static_assert(!PostTakes<const char*>);

constexpr char kNamed[] = "a named label";

}  // namespace

TEST(StaticText, KeepsTheWholeLiteralWithoutItsTerminatingZero) {
  struct Case {
    StaticText text;
    std::string_view expected;
  };
  // The third literal holds 5 + 1 + 4 = 10 characters before its terminator; its expected view is
  // given that length because one built from the bare pointer would stop at the inner zero, after
  // 5.
  const Case cases[] = {
      {"a second launch", "a second launch"},
      {"", ""},
      {"inner\0zero", std::string_view("inner\0zero", 10)},
      {kNamed, "a named label"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.view(), c.expected);
    EXPECT_EQ(c.text.view().size(), c.expected.size());
  }
}
