/*
 * Tests how connections are admitted under three limits: on all of them, on the unpaired ones, and
 * on the unpaired ones of a single address. The table-driven tests open a set of tickets, probe
 * with one more address and compare the counts before and after. A second table lets some tickets
 * yield their slots to newcomers and checks which one is given up. The remaining tests cover a
 * ticket's life: pairing, moving, release, and the shared ownership that lets it outlast the
 * caller's own pointer. A ticket gives its counts back on destruction, so the tests end tickets by
 * resetting or clearing their holders.
 */
#include "server/admission.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using holvane_server::admission::Admission;
using holvane_server::admission::Refusal;
using holvane_server::admission::State;
using holvane_server::admission::Ticket;
using Address = boost::asio::ip::address;

// make_address throws on malformed text, so a mistyped address in a table fails its test instead
// of counting as some other address.
Address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// Moves the ticket out of the result, so the caller's optional decides when the counts are given
// back. The shell left in the variant releases nothing, and a refusal becomes an empty optional.
std::optional<Ticket> admitted(std::variant<Ticket, Refusal>&& result) {
  if (auto* ticket = std::get_if<Ticket>(&result)) return std::optional<Ticket>(std::move(*ticket));
  return std::nullopt;
}

// Holds for states reached through admit: an address with no unpaired connection has no entry, the
// entries add up to the unpaired count, and that count is part of the total. Paired connections
// appear in the total alone.
void expect_invariants(const State& s) {
  size_t sum = 0;
  for (const auto& [addr, count] : s.per_ip) {
    EXPECT_GT(count, 0u) << addr.to_string();
    sum += count;
  }
  EXPECT_EQ(s.unpaired, sum);
  EXPECT_LE(s.unpaired, s.total);
}

// A group of connections from one address, opened one after another; groups are opened in the
// order listed.
struct Open {
  std::string ip;
  int count;
  bool paired;
};

struct AdmitCase {
  std::string name;
  std::vector<Open> open;
  std::string probe;
  std::optional<Refusal> refusal;  // none: admitted
};

class AdmitTest : public testing::TestWithParam<AdmitCase> {};

// Each case brings the admission to a known state and then makes a single further attempt, so the
// outcome depends only on the listed groups and the default limits.
TEST_P(AdmitTest, AppliesTheLimitsInOrder) {
  const AdmitCase& c = GetParam();
  auto admission = Admission::create();
  std::vector<Ticket> tickets;
  tickets.reserve(64);
  for (const Open& o : c.open) {
    for (int i = 0; i < o.count; ++i) {
      auto ticket = admitted(admission->admit(ip(o.ip)));
      ASSERT_TRUE(ticket) << o.ip << " #" << i;
      // Pairing comes before the next admit, so a large paired group needs just one free unpaired
      // slot at a time. With 15 unpaired open, 40 paired ones can still be added: each takes the
      // 16th slot and frees it again.
      if (o.paired) ticket->mark_paired();
      tickets.push_back(std::move(*ticket));
    }
  }
  const State before = admission->counts();
  expect_invariants(before);

  auto result = admission->admit(ip(c.probe));
  if (c.refusal) {
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(std::get<Refusal>(result), *c.refusal);
    // A refused attempt must leave no trace in any of the three counts.
    const State after = admission->counts();
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.unpaired, before.unpaired);
    EXPECT_EQ(after.per_ip, before.per_ip);
  } else {
    ASSERT_TRUE(std::holds_alternative<Ticket>(result));
    const State after = admission->counts();
    EXPECT_EQ(after.total, before.total + 1);
    EXPECT_EQ(after.unpaired, before.unpaired + 1);
    // An address seen for the first time has no entry, and at() would throw on it, so its earlier
    // count is taken as 0.
    EXPECT_EQ(after.per_ip.at(ip(c.probe)), (before.per_ip.contains(ip(c.probe)) ? before.per_ip.at(ip(c.probe)) : 0) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Admission, AdmitTest,
    testing::Values(
        AdmitCase{"TotalComesFirstEvenWhenTheAddressIsFull", {{"10.0.0.1", 4, false}, {"10.0.0.2", 60, true}}, "10.0.0.1", Refusal::Total},
        AdmitCase{"TotalAlsoRefusesAPairedPhone", {{"10.0.0.9", 64, true}}, "10.0.0.9", Refusal::Total},
        AdmitCase{"SixteenUnpairedRefuseANewAddress",
                  {{"10.0.0.1", 4, false}, {"10.0.0.2", 4, false}, {"10.0.0.3", 4, false}, {"10.0.0.4", 4, false}},
                  "10.0.0.5",
                  Refusal::Unpaired},
        AdmitCase{"PairedConnectionsUseNoUnpairedSlot",
                  {{"10.0.0.1", 4, false}, {"10.0.0.2", 4, false}, {"10.0.0.3", 4, false}, {"10.0.0.4", 3, false}, {"10.0.0.5", 40, true}},
                  "10.0.0.6",
                  std::nullopt},
        AdmitCase{"FifthUnpairedFromOneAddress", {{"10.0.0.1", 4, false}}, "10.0.0.1", Refusal::PerIp},
        AdmitCase{"OtherAddressesStillAdmitted", {{"10.0.0.1", 4, false}}, "10.0.0.2", std::nullopt},
        AdmitCase{"APairedConnectionFreesItsAddressSlot", {{"10.0.0.1", 3, false}, {"10.0.0.1", 1, true}}, "10.0.0.1", std::nullopt},
        AdmitCase{"IPv6AddressesCountPerAddress", {{"::1", 4, false}}, "::1", Refusal::PerIp},
        AdmitCase{"AMappedAddressIsNotItsIPv4Twin", {{"127.0.0.1", 4, false}}, "::ffff:127.0.0.1", std::nullopt}),
    [](const testing::TestParamInfo<AdmitCase>& info) { return info.param.name; });

// Like Open, with a rank that is separate from the opening order, so a case can let a later ticket
// yield before an earlier one.
struct YieldOpen {
  std::string ip;
  int count;
  bool paired;
  std::optional<int> yields;  // the rank in which these tickets begin to yield, after all are open
};

struct YieldCase {
  std::string name;
  std::vector<YieldOpen> open;
  std::string probe;
  std::optional<Refusal> refusal;  // none: admitted
  std::optional<size_t> given_up;  // the ticket, in the order opened, whose slot the probe takes
};

class YieldTest : public testing::TestWithParam<YieldCase> {};

// Opens the tickets, makes the ranked ones yield, probes once, and then compares both the
// callbacks that ran and the counts with what the case predicts.
TEST_P(YieldTest, ANewcomerTheLimitsWouldRefuseTakesTheOldestYieldingSlotThatMakesRoom) {
  const YieldCase& c = GetParam();
  auto admission = Admission::create();
  std::vector<std::optional<Ticket>> tickets;
  std::vector<std::string> ip_of;                   // each ticket's address
  std::vector<std::pair<int, size_t>> yield_order;  // (rank, ticket)
  for (const YieldOpen& o : c.open) {
    for (int i = 0; i < o.count; ++i) {
      auto ticket = admitted(admission->admit(ip(o.ip)));
      ASSERT_TRUE(ticket) << o.ip << " #" << i;
      if (o.paired) ticket->mark_paired();
      // Must come before the push: the size at this point is the index the ticket is about to get.
      if (o.yields) yield_order.emplace_back(*o.yields, tickets.size());
      tickets.push_back(std::move(ticket));
      ip_of.push_back(o.ip);
    }
  }
  // Stable, so tickets of one rank yield in the order they were opened.
  std::ranges::stable_sort(yield_order, {}, &std::pair<int, size_t>::first);
  std::vector<int> ended(tickets.size(), 0);
  // Each callback counts under its ticket's index, so the comparison below shows whose slot was
  // taken and that it was taken once. The vector already has its full size, so the references stay
  // valid.
  for (const auto& [rank, t] : yield_order) tickets[t]->yield_to_newcomers([&ended, t] { ++ended[t]; });
  const State before = admission->counts();
  expect_invariants(before);

  auto result = admission->admit(ip(c.probe));
  std::vector<int> expected_ended(tickets.size(), 0);
  if (c.given_up) expected_ended[*c.given_up] = 1;
  // Checked straight after the probe: the callback of a given-up slot must have run by the time
  // admit returns.
  EXPECT_EQ(ended, expected_ended);
  const State after = admission->counts();
  expect_invariants(after);
  if (c.refusal) {
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(std::get<Refusal>(result), *c.refusal);
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.unpaired, before.unpaired);
    EXPECT_EQ(after.per_ip, before.per_ip);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Ticket>(result));
  // A slot that changes hands cancels out in the totals: with 64 open, one given up and one
  // admitted leave 64.
  const size_t freed = c.given_up ? 1 : 0;
  EXPECT_EQ(after.total, before.total + 1 - freed);
  EXPECT_EQ(after.unpaired, before.unpaired + 1 - freed);
  auto per_ip = before.per_ip;
  ++per_ip[ip(c.probe)];
  // The newcomer is added first, so an address that takes a slot of its own goes 4, 5, 4. An entry
  // that drops to zero is erased, since State keeps none.
  if (c.given_up && --per_ip[ip(ip_of[*c.given_up])] == 0) per_ip.erase(ip(ip_of[*c.given_up]));
  EXPECT_EQ(after.per_ip, per_ip);

  // The ticket whose slot was taken gives back nothing more; every other releases its own.
  tickets.clear();
  // Overwriting the variant destroys the probe's ticket, the last one still holding counts.
  result = Refusal::Total;
  const State empty = admission->counts();
  EXPECT_EQ(empty.total, 0u);
  EXPECT_EQ(empty.unpaired, 0u);
  EXPECT_TRUE(empty.per_ip.empty());
  // Ordinary release must not run the callbacks; they belong to slots taken by a newcomer.
  EXPECT_EQ(ended, expected_ended);
}

INSTANTIATE_TEST_SUITE_P(
    Admission, YieldTest,
    testing::Values(
        // The slot that began to yield first goes first, not the one opened first.
        YieldCase{"SixteenUnpairedGiveANewAddressTheSlotThatYieldedFirst",
                  {{"10.0.0.1", 4, false, 2}, {"10.0.0.2", 4, false}, {"10.0.0.3", 1, false, 1}, {"10.0.0.3", 3, false}, {"10.0.0.4", 4, false}},
                  "10.0.0.5",
                  std::nullopt,
                  8},
        YieldCase{"WithNoSlotYieldingSixteenUnpairedStillRefuse",
                  {{"10.0.0.1", 4, false}, {"10.0.0.2", 4, false}, {"10.0.0.3", 4, false}, {"10.0.0.4", 4, false}},
                  "10.0.0.5",
                  Refusal::Unpaired,
                  std::nullopt},
        YieldCase{"AFullAddressTakesOnlyASlotOfItsOwn", {{"10.0.0.2", 1, false, 1}, {"10.0.0.1", 4, false}}, "10.0.0.1", Refusal::PerIp, std::nullopt},
        YieldCase{"AFullAddressTakesItsOwnOldestYieldingSlot",
                  {{"10.0.0.2", 1, false, 1}, {"10.0.0.1", 2, false}, {"10.0.0.1", 1, false, 3}, {"10.0.0.1", 1, false, 2}},
                  "10.0.0.1",
                  std::nullopt,
                  4},
        YieldCase{"WithSixteenUnpairedAFullAddressStillNeedsASlotOfItsOwn",
                  {{"10.0.0.1", 4, false}, {"10.0.0.2", 4, false, 1}, {"10.0.0.3", 4, false}, {"10.0.0.4", 4, false}},
                  "10.0.0.1",
                  Refusal::Unpaired,
                  std::nullopt},
        YieldCase{"SixtyFourInAllGiveUpAYieldingUnpairedSlot",
                  {{"10.0.0.9", 60, true}, {"10.0.0.1", 3, false}, {"10.0.0.1", 1, false, 1}},
                  "10.0.0.2",
                  std::nullopt,
                  63},
        YieldCase{"APairedSlotNeverYields", {{"10.0.0.9", 64, true, 1}}, "10.0.0.9", Refusal::Total, std::nullopt},
        YieldCase{"ANewcomerWithinTheLimitsTakesNoSlot", {{"10.0.0.1", 4, false, 1}}, "10.0.0.2", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<YieldCase>& info) { return info.param.name; });

// A yielding ticket that ends leaves the line: a later newcomer neither takes its counts twice nor
// calls its end; and a slot is given up once.
TEST(Admission, AYieldingTicketThatEndsLeavesTheLineAndASlotIsGivenUpOnce) {
  // With both unpaired limits at 2, two tickets from one address fill them, while the 64 in all is
  // never reached.
  auto admission = Admission::create(64, 2, 2);
  const Address a = ip("10.5.5.1");
  int first_ended = 0;
  int second_ended = 0;
  auto first = admitted(admission->admit(a));
  auto second = admitted(admission->admit(a));
  ASSERT_TRUE(first && second);
  first->yield_to_newcomers([&] { ++first_ended; });
  // Adds 100 rather than 1, so a call of this callback could be told from a call of the first.
  first->yield_to_newcomers([&] { first_ended += 100; });  // a second call changes nothing
  second->yield_to_newcomers([&] { ++second_ended; });
  // Ends the ticket at the head of the line, leaving the second as the only one that yields.
  first.reset();
  auto third = admitted(admission->admit(a));  // room of its own
  ASSERT_TRUE(third);
  EXPECT_EQ(first_ended, 0);
  auto fourth = admitted(admission->admit(ip("10.5.5.2")));  // takes the second's slot
  ASSERT_TRUE(fourth);
  EXPECT_EQ(second_ended, 1);
  // The third and fourth now hold both unpaired slots and neither yields, so this newcomer is
  // refused and the second's callback must not run again.
  EXPECT_TRUE(std::holds_alternative<Refusal>(admission->admit(ip("10.5.5.3"))));
  EXPECT_EQ(second_ended, 1);
  second->mark_paired();  // too late: its counts are gone
  // Only the third and fourth are still counted, one for each address, although the second's
  // ticket object is alive.
  State s = admission->counts();
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.unpaired, 2u);
  EXPECT_EQ(s.per_ip.at(a), 1u);
  EXPECT_EQ(s.per_ip.at(ip("10.5.5.2")), 1u);
  second.reset();
  third.reset();
  fourth.reset();
  s = admission->counts();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.unpaired, 0u);
  EXPECT_TRUE(s.per_ip.empty());
}

TEST(Admission, RefusalsHaveTheirKindNamesAsDebugText) {
  EXPECT_EQ(holvane_server::admission::debug_text(Refusal::Total), "Total");
  EXPECT_EQ(holvane_server::admission::debug_text(Refusal::Unpaired), "Unpaired");
  EXPECT_EQ(holvane_server::admission::debug_text(Refusal::PerIp), "PerIp");
}

TEST(Admission, MarkPairedReleasesTheUnpairedCountsOnceAndTheTicketKeepsOnlyItsTotal) {
  auto admission = Admission::create();
  const Address a = ip("192.168.1.20");
  auto first = admitted(admission->admit(a));
  auto second = admitted(admission->admit(a));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->paired());

  first->mark_paired();
  EXPECT_TRUE(first->paired());
  // Pairing takes 1 from the unpaired count and 1 from the address, 2 to 1 in both, and leaves the
  // total at 2.
  State s = admission->counts();
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.unpaired, 1u);
  EXPECT_EQ(s.per_ip.at(a), 1u);

  first->mark_paired();  // a second call changes nothing
  s = admission->counts();
  EXPECT_EQ(s.unpaired, 1u);
  EXPECT_EQ(s.per_ip.at(a), 1u);

  first.reset();  // a paired ticket gives back only its total
  s = admission->counts();
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.unpaired, 1u);
  EXPECT_EQ(s.per_ip.at(a), 1u);
  expect_invariants(s);

  second.reset();  // the last unpaired connection of the address leaves no entry
  s = admission->counts();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.unpaired, 0u);
  EXPECT_TRUE(s.per_ip.empty());
}

TEST(Admission, AMovedFromTicketReleasesNothing) {
  auto admission = Admission::create();
  const Address a = ip("10.1.1.1");
  auto ticket = admitted(admission->admit(a));
  ASSERT_TRUE(ticket);
  {
    // The right to release passes to the new ticket. The old shell is destroyed while it is still
    // alive, so a release by the shell would show as counts of 0 inside the block.
    Ticket moved(std::move(*ticket));
    ticket.reset();  // the moved-from shell
    const State s = admission->counts();
    EXPECT_EQ(s.total, 1u);
    EXPECT_EQ(s.unpaired, 1u);
    EXPECT_EQ(s.per_ip.at(a), 1u);
  }
  // The block's end destroyed the new ticket, and the counts are given back here for the first
  // time.
  const State s = admission->counts();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.unpaired, 0u);
  EXPECT_TRUE(s.per_ip.empty());
}

TEST(Admission, ATicketKeepsItsAdmissionAliveAfterTheLoopLetsGo) {
  auto admission = Admission::create();
  // Watches the object without owning it, so expired() tells whether the ticket alone keeps it
  // alive.
  std::weak_ptr<Admission> weak = admission;
  auto ticket = admitted(admission->admit(ip("10.2.2.2")));
  ASSERT_TRUE(ticket);
  // Drops the test's own pointer. The ticket must share ownership, because its release still has
  // to reach the counts.
  admission.reset();
  EXPECT_FALSE(weak.expired());
  ticket.reset();
  EXPECT_TRUE(weak.expired());
}

struct ReleaseCase {
  std::string name;
  std::optional<size_t> entry;  // the address's count before, none: no entry
  size_t unpaired;
  std::optional<size_t> entry_after;
  size_t unpaired_after;
};

class ReleaseUnpairedTest : public testing::TestWithParam<ReleaseCase> {};

// Works on a bare State, which allows combinations that admit would not produce, such as an entry
// of 0 or an unpaired count that differs from the sum of the entries.
TEST_P(ReleaseUnpairedTest, SaturatesAndRemovesEntriesFromOneOrZero) {
  const ReleaseCase& c = GetParam();
  const Address a = ip("10.3.3.3");
  const Address other = ip("10.3.3.4");
  State s;
  if (c.entry) s.per_ip[a] = *c.entry;
  // A bystander entry, which must still be 2 after the other address is released.
  s.per_ip[other] = 2;
  s.unpaired = c.unpaired;
  s.release_unpaired(a);
  EXPECT_EQ(s.unpaired, c.unpaired_after);
  if (c.entry_after) {
    ASSERT_TRUE(s.per_ip.contains(a));
    EXPECT_EQ(s.per_ip.at(a), *c.entry_after);
  } else {
    EXPECT_FALSE(s.per_ip.contains(a));
  }
  EXPECT_EQ(s.per_ip.at(other), 2u);
}

// The entry and the unpaired count fall independently. A count of 2 with 5 unpaired becomes 1 and
// 4; with no entry at all the unpaired count still goes from 2 to 1. In the last case it is
// already 0 and must stay there, as an unsigned count would wrap to a huge value.
INSTANTIATE_TEST_SUITE_P(Admission, ReleaseUnpairedTest,
                         testing::Values(ReleaseCase{"CountOfTwoDropsToOne", 2, 5, 1, 4},
                                         ReleaseCase{"CountOfOneRemovesTheEntry", 1, 3, std::nullopt, 2},
                                         ReleaseCase{"CountOfZeroRemovesTheEntry", 0, 2, std::nullopt, 1},
                                         ReleaseCase{"NoEntryLowersOnlyTheTotalUnpaired", std::nullopt, 2, std::nullopt, 1},
                                         ReleaseCase{"UnpairedNeverGoesBelowZero", 1, 0, std::nullopt, 0}),
                         [](const testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

TEST(Admission, ReleasingMoreThanWasAdmittedNeverWrapsTheTotal) {
  auto admission = Admission::create();
  {
    // A ticket made outside `admit` raised nothing; its release must not wrap the counts.
    Ticket stray(admission, ip("10.4.4.4"));
  }
  // Read after the block, when the stray ticket has been destroyed. The counts are unsigned, so
  // one subtraction below zero would show here as a huge number.
  const State s = admission->counts();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.unpaired, 0u);
  EXPECT_TRUE(s.per_ip.empty());
}

}  // namespace
