/*
 * Scans one run's records in the harness namespace, pairs egress attempts with the records that
 * end them by their exchange text, and writes a refusal for each attempt left unpaired. The scan
 * only fills two local containers; the writes follow in store calls of their own once it is done.
 * The first failed read or write ends the pass with its error, and refusals written before it are
 * not undone here.
 */
#include "run/runner/stopped_exchanges.hpp"

#include <set>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/journal/harness_records.hpp"
#include "run/journal/journal_grains.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

// A missing field becomes empty text, so an attempt without a caller or destination is still
// closed.
std::string field_text(const core::DeserializedGrain& g, std::string_view name) {
  return std::string(g.get_str(name).value_or(""));
}

}  // namespace

run_core::RunResult<void> close_stopped_exchanges(const cal::KelnoFacade& facade, std::string_view run_id,
                                                  std::uint64_t at, std::string_view principal,
                                                  const std::optional<std::string>& harness_ns) {
  const std::string ns = journal::harness_namespace(harness_ns);
  std::vector<broker::EgressAttempt> attempts;
  // Consulted only after the whole scan, so an ending paged before its attempt still counts.
  std::set<std::string, std::less<>> ended;
  // Only the broker's own records count: a host's grain that carries the
  // run's id and an exchange neither opens one nor ends one.
  auto read = facade.with_store([&](store::Kelno& s) {
    return journal::page_run(s, ns, run_id, 0, [&](const store::RunGrain& row) -> core::Result<void> {
      const auto kind = row.grain.get_str("observation_kind");
      const auto exchange = row.grain.get_str("exchange");
      // Returning success skips the record and lets the paging go on.
      if (!kind || !exchange) return {};
      if (*kind == "egress_attempt") {
        attempts.push_back(broker::EgressAttempt{field_text(row.grain, "caller"), field_text(row.grain, "method"),
                                                 field_text(row.grain, "destination"), std::string(*exchange)});
      } else if (*kind == "egress_call" || *kind == "egress_refusal") {
        ended.emplace(*exchange);
      }
      return {};
    });
  });
  if (!read) return std::unexpected(err_run(read.error()));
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
    // Two attempts that share an exchange get one refusal: the first adds it here, the second is
    // then skipped.
    ended.emplace(attempt.exchange);
  }
  return {};
}

}  // namespace kelno::run::runner
