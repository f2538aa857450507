#include "run/runner/stopped_exchanges.hpp"

#include <set>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/journal/harness_records.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

std::string text_of(const core::DeserializedGrain& g, std::string_view name) {
  return std::string(g.get_str(name).value_or(""));
}

}  // namespace

run_core::RunResult<void> close_stopped_exchanges(const cal::KelnoFacade& facade, std::string_view run_id,
                                                  std::uint64_t at, std::string_view principal,
                                                  const std::optional<std::string>& harness_ns) {
  const std::string ns = journal::harness_namespace(harness_ns);
  std::vector<broker::EgressAttempt> attempts;
  std::set<std::string, std::less<>> ended;
  std::int64_t after = 0;
  for (;;) {
    auto page = facade.with_store(
        [&](store::Kelno& s) { return store::run_grains(s, ns, run_id, after, store::kRunPageCap); });
    if (!page) return std::unexpected(err_run(page.error()));
    for (const store::RunGrain& row : *page) {
      after = row.seq;
      const auto kind = row.grain.get_str("observation_kind");
      const auto exchange = row.grain.get_str("exchange");
      if (!kind || !exchange) continue;
      if (*kind == "egress_attempt") {
        attempts.push_back(broker::EgressAttempt{text_of(row.grain, "caller"), text_of(row.grain, "method"),
                                                 text_of(row.grain, "destination"), std::string(*exchange)});
      } else if (*kind == "egress_call" || *kind == "egress_refusal") {
        ended.emplace(*exchange);
      }
    }
    if (page->size() < store::kRunPageCap) break;
  }
  for (const broker::EgressAttempt& attempt : attempts) {
    if (ended.contains(attempt.exchange)) continue;
    // The stored caller is already "connector" for the default token.
    broker::EgressRefusal closing{attempt.caller, attempt.destination, std::string(kStoppedInFlight),
                                  attempt.exchange};
    auto written = facade.with_store([&](store::Kelno& s) {
      return journal::write_egress_refusal(s, run_id, closing, std::nullopt, static_cast<std::int64_t>(at), principal,
                                           harness_ns);
    });
    if (!written) return std::unexpected(err_run(written.error()));
    ended.emplace(attempt.exchange);
  }
  return {};
}

}  // namespace kelno::run::runner
