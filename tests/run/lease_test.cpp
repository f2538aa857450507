/*
 * Exercises leases that let one driver at a time advance a run, the slots that cap how many runs
 * go at once, and the small helpers behind both. Each fixture test works on a store of its own
 * through a facade, passes the clock in as a plain number, and checks both what the calls return
 * and the JSON row they leave behind. Rows written by hand play the part of other drivers and of
 * crashed ones. The last three tests need no store: they cover the shortest lease time, the row
 * reader and the holder name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "run/lease/run_lease.hpp"
#include "store/kelno.hpp"

namespace kelno::run::lease {
namespace {

class Lease : public ::testing::Test {
 protected:
  // ASSERT_TRUE only leaves SetUp; GoogleTest then skips the test body, so no test meets a null
  // facade_.
  void SetUp() override {
    auto store = dir_.open("m.db");
    ASSERT_TRUE(store);
    facade_ = cal::KelnoFacade::with_session(std::move(store), "ns", "alice");
  }
  // Gives nullopt both for an absent row and for a failed read; the EXPECT_TRUE inside marks the
  // second as a test failure, so the two are not confused.
  std::optional<std::string> row(const std::string& key) {
    auto v = facade_->with_store([&](store::Kelno& s) { return s.meta_get(key); });
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return s.meta_put(key, value); }));
  }

  // Declared before facade_, so it is destroyed after it: the facade lets go of its store while
  // the directory object still exists.
  cal::testing_support::MemoryDir dir_;
  std::shared_ptr<cal::KelnoFacade> facade_;
};

TEST_F(Lease, AcquireFencesAndRefusesAForeignLiveHolder) {
  {
    // With no row yet the fence starts at 1, and until_ms is now plus the lease time: 1000 + 10000
    // = 11000.
    auto first = RunLease::acquire(*facade_, "r1", "alice#n", 1000, 10000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fence(), 1u);
    EXPECT_EQ(*row("runlease:r1"), R"({"holder":"alice#n","fence":1,"until_ms":11000})");
    first->release(*facade_);
  }
  EXPECT_FALSE(row("runlease:r1"));

  // The members stand in another order than the lease writes them, so reading must go by name. The
  // fence goes on from the old row, 7 to 8, even though that lease had expired.
  put("runlease:r2", R"({"until_ms":500,"fence":7,"holder":"bob#x"})");
  auto expired = RunLease::acquire(*facade_, "r2", "alice#n", 500, 10000);
  ASSERT_TRUE(expired);  // until_ms equal to now counts as expired
  EXPECT_EQ(expired->fence(), 8u);

  put("runlease:r3", R"({"holder":"bob#x","fence":2,"until_ms":99999})");
  // 99999 is past the current 1000 and the holder differs, so this is refused. In the message
  // 99999 ms is cut to 00:01:39, while the 98999 ms that remain show as 99s.
  auto foreign = RunLease::acquire(*facade_, "r3", "alice#n", 1000, 10000);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "RUN-E021");
  // The refusal says until when, since a holder killed outright never
  // releases and only the expiry tells it from a slow one.
  EXPECT_EQ(foreign.error().to_string(),
            "RUN-E021: lease on run 'r3' is held by driver 'bob#x' until 1970-01-01T00:01:39Z (99s from now) — it may "
            "still be advancing the run; a driver that stopped without releasing it is presumed dead only once the "
            "lease expires, and the run can be resumed from then on");
  // A refused acquire must leave the holder's row exactly as it was.
  EXPECT_EQ(*row("runlease:r3"), R"({"holder":"bob#x","fence":2,"until_ms":99999})");
}

TEST_F(Lease, SameHolderRetakesOnlyWithoutALiveDriveHere) {
  auto first = RunLease::acquire(*facade_, "r1", "alice#n", 1000, 10000);
  ASSERT_TRUE(first);
  // A second drive in this process must not take the lease of a live one.
  auto second = RunLease::acquire(*facade_, "r1", "alice#n", 1001, 10000);
  // Both calls name the same holder, so the row alone cannot decide this; the refusal depends on
  // `first` still being alive in this process.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "RUN-E021");
  // A leg that ended without releasing leaves a live row; it is re-taken.
  { RunLease dropped = std::move(*first); }
  // At 1002 the old row still runs until 11000. Fence 2 shows that the row outlived the dropped
  // object and was taken over, not created anew.
  auto again = RunLease::acquire(*facade_, "r1", "alice#n", 1002, 10000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fence(), 2u);
}

TEST_F(Lease, RenewAfterTakeoverIsLostAndReleaseSparesTheSuccessor) {
  auto mine = RunLease::acquire(*facade_, "r1", "alice#n", 1000, 10000);
  ASSERT_TRUE(mine);
  const std::string theirs = R"({"holder":"bob#x","fence":9,"until_ms":99999})";
  // Overwrites the row behind the back of `mine`, which still believes it holds fence 1.
  put("runlease:r1", theirs);
  auto renewed = mine->renew(*facade_, "r1", 2000);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().code(), "RUN-E021");
  EXPECT_EQ(renewed.error().to_string(),
            "RUN-E021: lease on run 'r1' was lost — another driver took it over while this one was advancing it; "
            "this driver's writes are refused");
  // Release has to compare the row with its own lease before deleting; otherwise it would free the
  // run while bob#x is driving it.
  mine->release(*facade_);
  EXPECT_EQ(*row("runlease:r1"), theirs);
}

TEST_F(Lease, SlotsClaimInScopeOrderAndUndoOnRefusal) {
  put("runslot:principal:alice:0", R"({"holder":"other","fence":0,"until_ms":99999})");
  // The caps are memory first, then principal. Two memory slots are allowed, but alice's only
  // slot, number 0, is taken until 99999, so the claim fails at its second scope.
  auto refused = RunSlots::claim(*facade_, "r1", "alice", 1000, 10000, SlotCaps{2, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "RUN-E027");
  EXPECT_NE(refused.error().to_string().find("principal 'alice'"), std::string::npos);
  EXPECT_FALSE(row("runslot:mem:0"));  // the memory slot claimed first is given back

  // A cap of 0 refuses every claim, whereas nullopt means that the scope is not limited at all.
  auto zero = RunSlots::claim(*facade_, "r1", "alice", 1000, 10000, SlotCaps{0, std::nullopt});
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().to_string().find("this memory"), std::string::npos);

  // A crashed leg's live slot of the same run is re-taken.
  put("runslot:mem:0", R"({"holder":"r1","fence":0,"until_ms":99999})");
  // Slots are held under the run id, not under a driver's name, so r1 recognises this row as its
  // own although it has not expired.
  auto retaken = RunSlots::claim(*facade_, "r1", "alice", 1000, 10000, SlotCaps{1, std::nullopt});
  ASSERT_TRUE(retaken);
  ASSERT_EQ(retaken->held().size(), 1u);
  retaken->release(*facade_);
  EXPECT_FALSE(row("runslot:mem:0"));

  // With neither cap set the claim succeeds and holds nothing.
  auto none = RunSlots::claim(*facade_, "r1", "alice", 1000, 10000, SlotCaps{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->held().empty());
}

TEST(LeaseTtl, FloorIsFiveSeconds) {
  // The result is the error itself, so a value means refusal and an empty result means the time is
  // accepted. 4999 ms is shown as 4s because the fraction is dropped.
  auto refused = check_ttl(4999);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(),
            "RUN-E019: invalid workflow: the run lease is 4s, below the 5s floor — under it, ordinary scheduling jitter "
            "between renewals looks like a dead driver, and a takeover mid-flight is the failure the lease exists "
            "to prevent");
  EXPECT_FALSE(check_ttl(5000));
  EXPECT_FALSE(check_ttl(std::nullopt));
  EXPECT_TRUE(check_ttl(-1));
}

TEST(LeaseRowText, UnusableRowsReadAsNone) {
  // A negative until_ms and an unknown member are both accepted. The texts below fail for being
  // empty, not an object, short of until_ms, or for a holder, fence or until_ms of the wrong kind.
  EXPECT_TRUE(read_lease_row(R"({"fence":1,"until_ms":-5,"holder":"h","extra":true})"));
  for (const char* text : {"", "[]", R"({"holder":"h","fence":1})", R"({"holder":1,"fence":1,"until_ms":1})",
                           R"({"holder":"h","fence":-1,"until_ms":1})", R"({"holder":"h","fence":1,"until_ms":1.5})"}) {
    EXPECT_FALSE(read_lease_row(text)) << text;
  }
}

TEST(LeaseHolder, DefaultNodeFallsBackToNode) {
  const char* host = std::getenv("HOSTNAME");
  // Copied into a string before the variable is unset, since the pointer from getenv may not
  // survive that call.
  const std::string saved_host = host ? host : "";
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(default_node_id(), "node/" + std::to_string(::getpid()));
  EXPECT_EQ(holder_for("alice", std::string("n1")), "alice#n1");
  if (host) ::setenv("HOSTNAME", saved_host.c_str(), 1);
}

}  // namespace
}  // namespace kelno::run::lease
