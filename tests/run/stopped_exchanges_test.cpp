/*
 * Writes egress records for run r1 straight into a store, lets close_stopped_exchanges end the
 * attempts left open, and compares the refusals found afterwards with the expected list. Reading
 * goes through refusals(), which turns the stored grains into small comparable values in the order
 * the store returns them. The harness namespace must be the same for writing, closing and reading,
 * since the records are looked up by namespace and run id.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/grain/fact.hpp"
#include "run/journal/harness_records.hpp"
#include "run/runner/stopped_exchanges.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::run::runner {
namespace {

// The part of a stored refusal that the tests compare. The defaulted equality lets whole vectors
// be compared, and PrintTo lets a failed comparison show the three strings.
struct Refusal {
  std::string exchange;
  std::string reason;
  std::string destination;
  friend bool operator==(const Refusal&, const Refusal&) = default;
  friend void PrintTo(const Refusal& r, std::ostream* os) {
    *os << "{" << r.exchange << ", " << r.reason << ", " << r.destination << "}";
  }
};

// Reads one page of at most 1024 grains, enough for the few written here, and keeps their order. A
// failed read marks the test as failed and gives an empty list. A refusal that names no exchange
// shows as "-", which sets it apart from one whose exchange is an empty string.
std::vector<Refusal> refusals(const cal::KelnoFacade& facade, const std::string& ns) {
  auto page = facade.with_store([&](store::Kelno& s) { return store::run_grains(s, ns, "r1", 0, 1024); });
  EXPECT_TRUE(page);
  std::vector<Refusal> out;
  for (const auto& row : page.value_or(std::vector<store::RunGrain>{}))
    if (row.grain.get_str("observation_kind") == "egress_refusal")
      out.push_back({std::string(row.grain.get_str("exchange").value_or("-")),
                     std::string(row.grain.get_str("reason").value_or("")),
                     std::string(row.grain.get_str("destination").value_or(""))});
  return out;
}

// A journal with an attempt ended by a call, one ended by a refusal, one
// left open, and a refusal of an older journal that names no exchange: only
// the open attempt is ended, once, however often a drive starts.
TEST(StoppedExchanges, OnlyAttemptsWithoutAnEndAreClosedAndOnlyOnce) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "team", "runner");
  // The second pass reuses the store and the run id of the first. The count of two refusals below
  // therefore also shows that records of one harness namespace do not appear in the other.
  for (const std::optional<std::string>& harness_ns : {std::optional<std::string>(), std::optional<std::string>("ops")}) {
    SCOPED_TRACE(harness_ns.value_or("(default harness namespace)"));
    const std::string ns = journal::harness_namespace(harness_ns);
    auto written = facade->with_store([&](store::Kelno& s) -> core::Result<void> {
      using namespace journal;
      KELNO_TRY_VOID(write_egress_attempt(s, "r1", {"fetch", "GET", "https://a/1", "x-called"}, 0, 10, "runner", harness_ns));
      KELNO_TRY_VOID(write_egress_attempt(s, "r1", {"fetch", "GET", "https://a/2", "x-refused"}, 1, 10, "runner", harness_ns));
      // No later record names x-open, so this is the attempt to be closed. Its caller is empty,
      // which must not keep it from being found.
      KELNO_TRY_VOID(write_egress_attempt(s, "r1", {"", "POST", "https://a/3", "x-open"}, 2, 10, "runner", harness_ns));
      broker::EgressCall call;
      call.caller = "fetch";
      call.method = "GET";
      call.destination = "https://a/1";
      call.status = 200;
      call.response_digest = "sha256:" + std::string(64, 'a');
      // The exchange is what ties this call to the first attempt.
      call.exchange = "x-called";
      KELNO_TRY_VOID(write_egress_call(s, "r1", call, 0, 11, "runner", harness_ns));
      KELNO_TRY_VOID(write_egress_refusal(s, "r1", {"fetch", "https://a/2", "too large", "x-refused"}, 0, 11, "runner",
                                          harness_ns));
      KELNO_TRY_VOID(write_egress_refusal(s, "r1", {"fetch", "https://old", "an older refusal"}, std::nullopt, 9,
                                          "runner", harness_ns));
      return {};
    });
    ASSERT_TRUE(written) << written.error().to_string();
    const std::vector<Refusal> before = refusals(*facade, ns);
    // These are the refusal of x-refused and the older one shown as "-". The expected list is
    // built on them, so a wrong count stops the test here.
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(close_stopped_exchanges(*facade, "r1", 20, "runner", harness_ns));
    std::vector<Refusal> expected = before;
    expected.push_back({"x-open", std::string(kStoppedInFlight), "https://a/3"});
    EXPECT_EQ(refusals(*facade, ns), expected);

    // The first closing left a refusal that names x-open, so the attempt now has an end and the
    // second closing adds nothing.
    ASSERT_TRUE(close_stopped_exchanges(*facade, "r1", 30, "runner", harness_ns));
    EXPECT_EQ(refusals(*facade, ns), expected);
  }
}

// A host's grain that carries the run's id and an exchange, in the harness
// namespace, is no broker record: it neither ends the attempt it names nor
// opens one to be closed.
TEST(StoppedExchanges, AHostGrainNamingAnExchangeIsNotBelieved) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "team", "runner");
  const std::string ns = journal::harness_namespace(std::nullopt);
  auto written = facade->with_store([&](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(journal::write_egress_attempt(s, "r1", {"fetch", "GET", "https://a/1", "x-open"}, 0, 10, "runner",
                                                 std::nullopt));
    // If believed, the first grain would end x-open and leave nothing to close, and the second
    // would bring a further refusal for x-host.
    for (const auto& [kind, exchange] : {std::pair{"egress_call", "x-open"}, std::pair{"egress_attempt", "x-host"}}) {
      core::Fact planted("run:r1", "mg:note", "https://a/9");
      planted.common().namespace_ = ns;
      planted.common().created_at = 11;
      planted.common().extra_fields.emplace("run_id", "r1");
      planted.common().extra_fields.emplace("observation_kind", kind);
      planted.common().extra_fields.emplace("exchange", exchange);
      KELNO_TRY_VOID(store::add(s, planted));
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().to_string();

  ASSERT_TRUE(close_stopped_exchanges(*facade, "r1", 20, "runner", std::nullopt));
  EXPECT_EQ(refusals(*facade, ns), (std::vector<Refusal>{{"x-open", std::string(kStoppedInFlight), "https://a/1"}}));
}

}  // namespace
}  // namespace kelno::run::runner
