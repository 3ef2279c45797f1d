/*
 * Checks how devices with confusable names are told apart on screen. A name is first folded to a
 * skeleton; devices whose skeletons match form a group, and each member's name gets a tag cut from
 * the start of its fingerprint. The helpers build devices with chosen fingerprints and collect the
 * shown names in list order, so that the tests can compare whole lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "core/app/display_names.hpp"
#include "core/registry.hpp"
#include "core/skeleton.hpp"

using namespace holvane_core::registry;
using holvane_core::app::display_name;
using holvane_core::app::display_names;
using holvane_core::skeleton::name_skeleton;

namespace {

const std::string kDot = " \u00B7 ";

// A fingerprint whose hexadecimal form starts with `prefix` and is filled up with `fill`.
Fingerprint fp(const std::string& prefix, char fill = '0') {
  std::string hex = prefix + std::string(64 - prefix.size(), fill);
  auto bytes = holvane_base::from_hex_lower(hex);
  Fingerprint out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Device device(int n, std::string name, Fingerprint fingerprint) {
  // Taking one digit keeps the id length constant, so the parse succeeds for each n that isn't
  // negative. Numbers that differ by ten would share an id and clash in the name map.
  std::string id = "0000000000000000000000000000000" + std::to_string(n % 10);
  return Device{*DeviceId::parse(id), std::move(name), "Pixel 8", "14", DeviceKind::Phone, holvane_base::TimePoint{1, 0},
                fingerprint, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Looks each device up by id, which turns the map into a list in the order of the input. Along the
// way it checks that the single-device function agrees with the map, so each test that uses it
// covers both.
std::vector<std::string> shown(const std::vector<Device>& devices) {
  auto names = display_names(devices);
  EXPECT_EQ(names.size(), devices.size());
  std::vector<std::string> out;
  for (const Device& d : devices) {
    out.push_back(names.at(d.id));
    EXPECT_EQ(display_name(devices, d), out.back());
  }
  return out;
}

}  // namespace

TEST(NameSkeleton, Folding) {
  struct Case {
    const char* name;
    const char* skeleton;
  };
  const Case cases[] = {
      {"My  Phone ", "my phone"},
      {"  My Phone", "my phone"},
      {"MyPhone", "myphone"},
      {"\uFF30\uFF48\uFF4F\uFF4E\uFF45", "phone"},  // full-width
      {"Pho\u200Bne", "phone"},                     // dropped inside a word: no trace
      {"a \u200B b", "a b"},                         // dropped between words: one space
      {"a\u3000\u00A0b", "a b"},
      {"a\tb", "ab"},                                // a tab is a control character, dropped
      {"\u200Da\u200Cb", "ab"},
      {"\u0420\u043E\u0441\u0456\u0458\u0430", "podja"},  // Cyrillic look-alikes; "cl" then joins
      {"\u0420\u043E\u0441\u0441\u0438\u044F", "pocc\u0438\u044F"},
      {"\u039F\u0394\u039F\u03A3", "o\u03B4o\u03C3"},             // final sigma folds to sigma
      {"\u03BF\u03B4\u03BF\u03C3", "o\u03B4o\u03C3"},
      {"G00gle 1|i\u0131", "google llll"},
      {"rnrn", "mm"},
      {"rrn", "rm"},
      {"vvv", "wv"},
      {"ci", "d"},  // "i" becomes "l" first, then "cl" joins
      {"\uFB01le", "flle"},
      {"\u0251\u0261", "ag"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_skeleton(c.name), c.skeleton) << c.name;
}

TEST(DisplayNames, SingleAndUnrelatedNamesStayPlain) {
  EXPECT_EQ(shown({device(1, "Pixel", fp("3fa2"))}), (std::vector<std::string>{"Pixel"}));
  // A space inside a name survives folding, so "my phone" and "myphone" are different skeletons
  // and neither device needs a tag.
  EXPECT_EQ(shown({device(1, "My Phone", fp("3fa2")), device(2, "MyPhone", fp("9c01")), device(3, "Phones", fp("1111"))}),
            (std::vector<std::string>{"My Phone", "MyPhone", "Phones"}));
  EXPECT_TRUE(display_names({}).empty());
}

TEST(DisplayNames, LookAlikesAreTagged) {
  const char* const pairs[][2] = {
      {"Phone", "phone"},
      {"Phone", "\uFF30hone"},
      {"Phone", "Pho\u200Bne"},
      {"Phone", "Ph\u043Ene"},   // Cyrillic о
      {"Phone", "Ph\u03BFne"},   // Greek ο
      {"Phone", "Ph0ne"},
      {"Pixel", "Pixe1"},
      {"Pixel", "Plxel"},
      {"Pixel", "P|xel"},
      {"Mate", "rnate"},
      {"Wave", "vvave"},
      {"Dell", "clell"},
      {"My Phone", "My Phone "},
      {"My Phone", "My  Phone"},
  };
  for (const auto& p : pairs) {
    // The third device shares the digits 3fa2 with the first but not its skeleton. It must stay
    // untagged and must not lengthen the tags of the other two.
    const std::vector<Device> devices = {device(1, p[0], fp("3fa2")), device(2, p[1], fp("9c01")),
                                         device(3, "Other", fp("3fa2", '1'))};
    EXPECT_EQ(shown(devices), (std::vector<std::string>{std::string(p[0]) + kDot + "3fa2",
                                                        std::string(p[1]) + kDot + "9c01", "Other"}))
        << p[0] << " / " << p[1];
  }
}

TEST(DisplayNames, TagLengthGrowsUntilTagsDiffer) {
  struct Case {
    Fingerprint a;
    Fingerprint b;
    size_t length;
  };
  // Tags grow in steps of four digits. Fingerprints that first differ at digit 7 or 8 need 8, a
  // difference at digit 60 needs 60, and one at digit 61 needs the full 64.
  const Case cases[] = {
      {fp("3fa2"), fp("9c01"), 4},
      {fp("3fa20001"), fp("3fa20002"), 8},
      {fp("3fa2000"), fp("3fa2001"), 8},
      {fp("3fa200000001"), fp("3fa200000002"), 12},
      {fp(std::string(59, 'a') + "1"), fp(std::string(59, 'a') + "2"), 60},
      {fp(std::string(60, 'a') + "1"), fp(std::string(60, 'a') + "2"), 64},
      {fp(std::string(63, 'a') + "1"), fp(std::string(63, 'a') + "2"), 64},
  };
  for (const auto& c : cases) {
    const std::vector<Device> devices = {device(1, "Phone", c.a), device(2, "phone", c.b)};
    const std::string hex_a = holvane_base::hex_lower(c.a);
    const std::string hex_b = holvane_base::hex_lower(c.b);
    EXPECT_EQ(shown(devices), (std::vector<std::string>{"Phone" + kDot + hex_a.substr(0, c.length),
                                                        "phone" + kDot + hex_b.substr(0, c.length)}))
        << c.length;
  }
}

TEST(DisplayNames, EveryGroupGetsItsOwnLength) {
  // Three look-alikes of which two share 4 characters: all three get 8; another group keeps 4.
  const std::vector<Device> devices = {
      device(1, "Phone", fp("3fa2aaaa")), device(2, "Tab", fp("1234")),     device(3, "PHONE", fp("3fa2bbbb")),
      device(4, "tab", fp("5678")),       device(5, "phone", fp("9c01cccc")), device(6, "Solo", fp("3fa2aaab")),
  };
  EXPECT_EQ(shown(devices), (std::vector<std::string>{
                                "Phone" + kDot + "3fa2aaaa", "Tab" + kDot + "1234", "PHONE" + kDot + "3fa2bbbb",
                                "tab" + kDot + "5678", "phone" + kDot + "9c01cccc", "Solo"}));
}

TEST(DisplayNames, DeviceOutsideTheListKeepsItsName) {
  // The device asked about has the same name as a listed one, but its id isn't in the list, so no
  // group applies to it.
  const std::vector<Device> devices = {device(1, "Phone", fp("3fa2")), device(2, "phone", fp("9c01"))};
  EXPECT_EQ(display_name(devices, device(3, "Phone", fp("7777"))), "Phone");
}
