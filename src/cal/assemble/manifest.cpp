/*
 * Decides by sampling whether an ASSEMBLE leaves a manifest, and builds it from digests and hash
 * lists. record_assembly_manifest samples first and serializes, hashes and calls the facade only
 * on a hit. The one piece of shared state is the process-wide sequence counter, which spreads the
 * hits over successive statements.
 */
#include "cal/assemble/manifest.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "cal/ast/ast_json.hpp"
#include "core/crypto/sha256.hpp"
#include "core/hash.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

std::atomic<std::uint64_t>& sample_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

std::string sha256_hex(std::string_view text) { return core::Hash(core::sha256(text)).to_hex(); }

}  // namespace

bool manifest_sample_hit(double rate, std::uint64_t n) {
  const std::uint64_t h = n * 0x9E3779B97F4A7C15ULL;  // wraps modulo 2^64
  const double scaled = rate * 1000000.0;
  std::uint64_t t = 0;
  // Converting a double outside the integer's range is undefined, so NaN, negative and huge values
  // are settled before the cast. A rate of 0.25 gives t = 250000. Number 0 hashes to 0 and is
  // therefore a hit whenever t is at least 1.
  if (std::isnan(scaled) || scaled <= 0.0) {
    t = 0;
  } else if (scaled >= 18446744073709551616.0) {
    t = std::numeric_limits<std::uint64_t>::max();
  } else {
    t = static_cast<std::uint64_t>(scaled);
  }
  return h % 1000000 < t;
}

bool sample_assembly_manifest(double rate) {
  if (!std::isnan(rate)) {
    rate = std::clamp(rate, 0.0, 1.0);
    if (rate <= 0.0) return false;
    if (rate >= 1.0) return true;
  }
  // Relaxed order is enough: only the uniqueness of the number matters, and no other data is
  // published through the counter. Rates of 0 and 1 have returned already and use up no number.
  const std::uint64_t n = sample_seq().fetch_add(1, std::memory_order_relaxed);
  if (std::isnan(rate)) return false;
  return manifest_sample_hit(rate, n);
}

std::string manifest_rendered_text(const CalResultPayload& result) {
  if (const auto* f = std::get_if<payload::Formatted>(&result)) return f->text;
  if (const auto* m = std::get_if<payload::MultiFormatted>(&result)) {
    core::Json object = core::Json::object();
    for (const auto& [name, text] : m->formats) object[name] = text;
    // Sorted keys keep the digest independent of the order in which the formats were listed.
    return core::write_sorted(object);
  }
  return shaping::to_compact_text(result);
}

std::vector<std::string> manifest_dropped_hashes(const std::vector<std::string>& candidates,
                                                 const std::vector<std::string>& included) {
  // A set makes each lookup cheap. Candidates a, b, b, c with only a included give b, b, c.
  const std::unordered_set<std::string> kept(included.begin(), included.end());
  std::vector<std::string> dropped;
  for (const auto& c : candidates) {
    if (!kept.contains(c)) dropped.push_back(c);
  }
  return dropped;
}

AssemblyManifest build_assembly_manifest(const AssembleStmt& stmt, std::vector<std::string> candidates,
                                         std::vector<std::string> included, const CalResultPayload& result,
                                         core::Json budget, core::Json sources) {
  AssemblyManifest manifest;
  std::string statement;
  // This is the same text that assemble_query_hash digests, so a change to the ASSEMBLE writer
  // changes both hashes.
  append_assemble_json(statement, stmt);
  manifest.query_sha256 = sha256_hex(statement);
  // Must run before the next line moves included away.
  manifest.dropped_hashes = manifest_dropped_hashes(candidates, included);
  manifest.included_hashes = std::move(included);
  manifest.rendered_sha256 = sha256_hex(manifest_rendered_text(result));
  manifest.budget = std::move(budget);
  manifest.sources = std::move(sources);
  return manifest;
}

void record_assembly_manifest(const AssembleStmt& stmt, const CalStoreFacade& facade,
                              std::vector<std::string> candidates, std::vector<std::string> included,
                              const CalResultPayload& result, double sample_rate, core::Json budget,
                              core::Json sources) {
  if (!sample_assembly_manifest(sample_rate)) return;
  facade.note_assembly_manifest(build_assembly_manifest(stmt, std::move(candidates), std::move(included), result,
                                                        std::move(budget), std::move(sources)));
}

}  // namespace kelno::cal
