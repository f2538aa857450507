/*
 * Runs one ASSEMBLE statement: merges its WITH options into the query's, then returns the
 * streaming payload unrun, hands several sources to AssembleEngine, or gathers, filters and cuts a
 * single source itself. Grains travel as one vector that is moved from step to step, so hash lists
 * and budget figures are taken before a later step consumes it. Both roads that run collect
 * candidate hashes (what competed) and included hashes (what survived), format the payload if
 * asked, and hand the lists to the manifest last.
 */
#include "cal/assemble/assemble_exec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "cal/assemble/assemble_engine.hpp"
#include "cal/cal_warning.hpp"
#include "cal/assemble/manifest.hpp"
#include "cal/exec/where_eval.hpp"
#include "cal/payload/format.hpp"
#include "cal/payload/pipeline.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

using shaping::AssemblyInput;
using shaping::FormatAssemblyContext;
using shaping::FormatContext;
using shaping::SourceMeta;
using shaping::SourceSection;

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = core::decode_utf8(text, pos);
    if (pos == start) ++pos;  // never stall on a malformed byte
    if (core::is_white_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The root locale keeps the mapping independent of the process locale; under Turkish rules, for
// instance, "I" would lower to a dotless i and texts would compare differently.
std::string full_lower(const std::string& word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::set<std::pair<std::string, std::string>> bigrams(const std::vector<std::string>& words) {
  std::set<std::pair<std::string, std::string>> out;
  // One word forms no pair, so it is paired with an empty string; otherwise two one-word texts
  // would have empty sets and nothing to compare.
  if (words.size() == 1) {
    out.emplace(full_lower(words[0]), std::string());
    return out;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i) out.emplace(full_lower(words[i]), full_lower(words[i + 1]));
  return out;
}

std::string str_field(const core::Json& fields, std::string_view name) {
  if (!fields.is_object()) return {};
  auto it = fields.find(std::string(name));
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string near_duplicate_text(const CalGrainResult& g) {
  if (g.grain_type == "fact") {
    const std::string t = str_field(g.fields, "subject") + " " + str_field(g.fields, "relation") + " " +
                          str_field(g.fields, "object");
    return std::string(core::trim_white_space(t));
  }
  if (g.fields.is_object()) {
    for (const char* name : {"content", "description", "title", "goal", "query", "result", "output"}) {
      auto it = g.fields.find(name);
      if (it != g.fields.end() && it->is_string() && !core::is_blank(it->get_ref<const std::string&>())) {
        return it->get<std::string>();
      }
    }
  }
  // Grains with no usable text are compared by type name, so two of the same type count as
  // identical.
  return g.grain_type;
}

std::int64_t created_at_of(const core::Json& fields) {
  auto it = fields.find("created_at");
  if (it == fields.end()) return 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values; one above
  // the int64 maximum becomes 0 instead of wrapping negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                    : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Where grains share subject and relation but disagree on the object, keeps the latest one. With
// created_at 5, 9, 9 the winner moves from index 0 to 1 to 2, so the third stays and the others
// go, even one whose object equals the winner's.
void resolve_conflicts(std::vector<CalGrainResult>& grains) {
  struct Member {
    std::size_t pos;
    std::string object;
    std::int64_t created_at;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Member>> groups;
  for (std::size_t i = 0; i < grains.size(); ++i) {
    const auto& f = grains[i].fields;
    if (!f.is_object()) continue;
    std::string subject = str_field(f, "subject");
    std::string relation = str_field(f, "relation");
    // One empty half still forms a key; with both empty, unrelated grains would fall into one
    // group and evict each other.
    if (subject.empty() && relation.empty()) continue;
    groups[{std::move(subject), std::move(relation)}].push_back(Member{i, str_field(f, "object"), created_at_of(f)});
  }
  // Removal is flagged here and done in one final sweep, because Member.pos indexes the original
  // vector and the survivors must keep their order.
  std::vector<bool> remove(grains.size(), false);
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const bool same = std::all_of(members.begin(), members.end(),
                                  [&](const Member& m) { return m.object == members.front().object; });
    if (same) continue;
    std::size_t winner = 0;
    for (std::size_t k = 1; k < members.size(); ++k) {
      if (members[k].created_at >= members[winner].created_at) winner = k;  // later position wins a tie
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k != winner) remove[members[k].pos] = true;
    }
  }
  std::vector<CalGrainResult> kept;
  for (std::size_t i = 0; i < grains.size(); ++i) {
    if (!remove[i]) kept.push_back(std::move(grains[i]));
  }
  grains = std::move(kept);
}

std::uint8_t disclosure_value(const std::vector<WithOption>& options) {
  auto level = disclosure_of(options);
  return level ? static_cast<std::uint8_t>(*level) : shaping::kNoDisclosure;
}

FormatContext format_context(const CalQuery& query, const CalStoreFacade& facade, std::uint8_t disclosure) {
  FormatContext ctx;
  for (const auto& [k, v] : query.user_vars) ctx.user_vars.emplace(k, v);
  ctx.facade = &facade;
  ctx.disclosure = disclosure;
  return ctx;
}

std::vector<std::string> hashes_of(const std::vector<CalGrainResult>& grains) {
  std::vector<std::string> out;
  out.reserve(grains.size());
  for (const auto& g : grains) out.push_back(g.hash);
  return out;
}

std::string assembly_title(const AssembleStmt& stmt) { return stmt.context_name ? *stmt.context_name : stmt.topic; }

// Skips what can't be fetched, so the result may be shorter than the list, or empty, without being
// an error; a repeated address is looked up again, not merged.
CalResult<std::vector<CalGrainResult>> fetch_addresses(const HashesSource& source, const CalStoreFacade& facade) {
  std::vector<CalGrainResult> out;
  for (const auto& text : source.hashes) {
    auto hash = core::Hash::from_hex(text);
    if (!hash) continue;
    auto got = facade.get(*hash);
    if (!got || !*got) continue;  // absent, refused or failed: skipped
    const auto& grain = **got;
    CalGrainResult r;
    r.hash = text;
    r.grain_type = std::string(core::as_str(grain.grain_type));
    for (const auto& [name, value] : grain.fields) r.fields[name] = value;
    r.score = 1.0;
    r.is_deterministic = true;
    out.push_back(std::move(r));
  }
  return out;
}

CalResult<CalResultPayload> multi_source(const CalExecutor& executor, const AssembleStmt& stmt,
                                         const CalStoreFacade& facade, const CalQuery& effective,
                                         std::vector<std::string>& warnings) {
  KELNO_TRY(CalResultPayload result, AssembleEngine(executor).execute(stmt, facade, effective, warnings));
  std::vector<std::string> candidates;
  std::vector<std::string> included;
  core::Json budget = nullptr;
  core::Json sources = nullptr;
  if (auto* a = std::get_if<payload::Assembled>(&result)) {
    // Rebuilds the per-source order from the flat grain list, which holds the sources' grains back
    // to back. With counts 2 and 1 and one drop in the first source, the candidates are g0, g1,
    // d0, g2. This has to precede the post-merge options, which reorder and remove grains and
    // would make the counts wrong.
    std::size_t next = 0;
    for (const auto& meta : a->sources) {
      for (std::uint64_t k = 0; k < meta.grain_count && next < a->grains.size(); ++k) {
        candidates.push_back(a->grains[next++].hash);
      }
      for (const auto& d : meta.dropped) candidates.push_back(d.hash);
    }
    sources = shaping::source_meta_json(a->sources);
    budget = core::Json::object();
    budget["limit"] = a->budget_limit ? core::Json(*a->budget_limit) : core::Json(nullptr);
    budget["unit"] = "tokens";
    budget["used"] = a->total_tokens;
    if (!effective.with_options.empty()) {
      apply_assemble_post_merge_options(a->grains, effective.with_options);
      // The engine's count is stale after the pass, so it is reset to what remains, while the
      // budget figures above still describe the result before it.
      a->total_available = a->grains.size();
      a->progressive = false;
    }
    included = hashes_of(a->grains);
  }
  std::uint8_t disclosure = disclosure_value(stmt.with_options);
  if (disclosure == shaping::kNoDisclosure) disclosure = disclosure_value(effective.with_options);
  if (stmt.format) {
    // The payload is moved into the formatter and replaced by its output, so the hash lists have
    // to exist by now. A FORMAT error returns before the manifest is recorded.
    KELNO_TRY(result, shaping::apply_format_clause(std::move(result), stmt.format, std::nullopt,
                                                   shaping::AssemblyNames{{assembly_title(stmt), stmt.for_whom.value_or("")}},
                                                   format_context(effective, facade, disclosure), warnings));
  }
  record_assembly_manifest(stmt, facade, std::move(candidates), std::move(included), result,
                           executor.config().manifest_sample_rate, std::move(budget), std::move(sources));
  return result;
}

CalResult<CalResultPayload> single_source(const CalExecutor& executor, const AssembleStmt& stmt,
                                          const CalStoreFacade& facade, const CalQuery& effective,
                                          std::vector<std::string>& warnings) {
  if (const auto* param = std::get_if<ParameterSource>(&stmt.from)) {
    return unsupported("assemble", "Parameter source $" + param->name +
                                       " is not yet supported in single-source ASSEMBLE. Use a RECALL subquery "
                                       "instead.");
  }
  std::vector<CalGrainResult> grains;
  if (const auto* list = std::get_if<HashesSource>(&stmt.from)) {
    KELNO_TRY(grains, fetch_addresses(*list, facade));
  } else {
    const auto& recall = std::get<QuerySource>(stmt.from).recall;
    // Besides the statement itself, the subquery inherits the merged options, LET values and
    // version; its warnings go straight to the caller's list.
    CalQuery sub;
    sub.statement = CalStatement{*recall};
    sub.with_options = effective.with_options;
    sub.let_values = effective.let_values;
    sub.version = effective.version;
    KELNO_TRY(CalResultPayload payload, executor.execute_statement(sub.statement, facade, sub, warnings));
    grains = extract_grains(std::move(payload));
  }

  if (stmt.where_clause) {
    const auto& cond = stmt.where_clause->condition;
    auto valid = validate_residual_subtree(cond, GrainTypePlural::All,
                                           std::string("in ASSEMBLE WHERE (a post-composition filter)"), warnings);
    if (!valid) return std::unexpected(valid.error());
    // Anything but a definite true removes the grain. Filtering before the cut means removed
    // grains use no budget and are not listed as candidates.
    std::erase_if(grains, [&](const CalGrainResult& g) { return grain_condition_truth(g, cond) != true; });
  }
  std::vector<std::string> candidates = hashes_of(grains);

  // A bare BUDGET n caps the grain count; a written unit is honoured:
  // GRAINS caps the count, TOKENS the sum of the token estimates, so a token
  // budget does not overflow a context. As on the road of several sources,
  // the first grain is kept even when it alone is larger than the budget,
  // and a cut says so (CAL-W017): a token budget never answers nothing, and
  // never a part, in silence.
  const bool by_tokens = stmt.budget && stmt.budget->unit_written && stmt.budget->unit == BudgetUnit::Tokens;
  std::size_t keep = grains.size();
  std::uint64_t tokens_used = 0;
  if (stmt.budget && !by_tokens) {
    // The first-grain rule does not apply to counts: a limit of 0 would keep nothing, and a limit
    // of 5 over three grains keeps three.
    keep = std::min<std::size_t>(keep, stmt.budget->tokens);
  } else if (by_tokens) {
    std::size_t k = 0;
    for (; k < grains.size(); ++k) {
      const std::uint64_t t = result_tokens(grains[k]);
      // The cut is a prefix: with a budget of 100 and estimates of 60, 30 and 20, the third would
      // reach 110, so two are kept and 90 used. A smaller grain further on is not tried. The sum
      // is 64-bit, so it does not wrap at the 32-bit limit.
      if (k > 0 && tokens_used + t > stmt.budget->tokens) break;
      tokens_used += t;
    }
    keep = k;
    if (keep < grains.size()) {
      warnings.push_back(
          CalWarning::assembly_windowed(false, stmt.budget->tokens, grains.size() - keep, grains.size(), "").to_string());
    }
  }
  // The tail is moved out before resize destroys it; the FORMAT section and the dropped count both
  // need it.
  std::vector<CalGrainResult> dropped(std::make_move_iterator(grains.begin() + static_cast<std::ptrdiff_t>(keep)),
                                      std::make_move_iterator(grains.end()));
  grains.resize(keep);
  facade.note_assembly_budget(!dropped.empty());

  std::vector<std::string> included = hashes_of(grains);
  const std::string unit = by_tokens ? "tokens" : "grains";
  const std::uint64_t used = by_tokens ? tokens_used : grains.size();
  core::Json budget = core::Json::object();
  budget["limit"] = stmt.budget ? core::Json(stmt.budget->tokens) : core::Json(nullptr);
  budget["unit"] = unit;
  budget["used"] = used;
  core::Json source = core::Json::object();
  source["label"] = "";
  source["grain_count"] = grains.size();
  source["dropped_count"] = dropped.size();
  core::Json sources = core::Json::array({source});

  CalResultPayload result;
  if (!stmt.format) {
    const std::uint64_t n = grains.size();
    result = payload::Grains{std::move(grains), n};
  } else {
    AssemblyInput input;
    // Both lists are copied, as grains is passed to the formatter again below. The section's
    // figure is 32-bit, so a larger sum is capped instead of losing its high bits.
    input.sections = std::vector<SourceSection>{SourceSection{
        "", grains, dropped, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(used, UINT32_MAX)),
        !dropped.empty()}};
    input.context = FormatAssemblyContext{assembly_title(stmt), stmt.for_whom.value_or(""), unit, 1, grains.size(),
                                          stmt.budget ? std::uint64_t{stmt.budget->tokens} : 0, used};
    KELNO_TRY(result, shaping::apply_format_clause_to_grains(
                          grains, *stmt.format, std::nullopt,
                          format_context(effective, facade, disclosure_value(effective.with_options)), input,
                          warnings));
  }
  record_assembly_manifest(stmt, facade, std::move(candidates), std::move(included), result,
                           executor.config().manifest_sample_rate, std::move(budget), std::move(sources));
  return result;
}

}  // namespace

// With "a b c" and "a b d" the sets share (a,b) out of three distinct pairs, giving 1/3. Word
// order matters, letter case does not.
double text_similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  const auto wa = split_words(a);
  const auto wb = split_words(b);
  // Past this line both sets hold at least one pair, so the division below can't be 0/0.
  if (wa.empty() || wb.empty()) return wa.empty() && wb.empty() ? 1.0 : 0.0;
  const auto ba = bigrams(wa);
  const auto bb = bigrams(wb);
  std::size_t common = 0;
  for (const auto& p : ba) common += bb.contains(p) ? 1 : 0;
  const std::size_t all = ba.size() + bb.size() - common;
  return static_cast<double>(common) / static_cast<double>(all);
}

// Options act one after another on the same vector, so their order matters: sorting before dedup
// leaves the highest-scoring duplicate, the reverse leaves the earliest.
void apply_assemble_post_merge_options(std::vector<CalGrainResult>& grains, const std::vector<WithOption>& options) {
  for (const auto& option : options) {
    std::visit(overloaded{
                   [&](const with::Diversity&) {
                     if (grains.size() < 2) return;
                     // A NaN score sorts after every number.
                     std::stable_sort(grains.begin(), grains.end(), [](const CalGrainResult& x, const CalGrainResult& y) {
                       // NaN compares false both ways and would seem equal to every score, which
                       // breaks the strict weak ordering std::stable_sort requires.
                       if (std::isnan(x.score)) return false;
                       if (std::isnan(y.score)) return true;
                       return x.score > y.score;
                     });
                   },
                   [&](const with::Dedup& d) {
                     if (d.field) {
                       std::unordered_set<std::string> seen;
                       std::erase_if(grains, [&](const CalGrainResult& g) {
                         if (!g.fields.is_object()) return false;
                         auto it = g.fields.find(*d.field);
                         // A grain without the field is kept, since it has no key to collide on;
                         // among the others the first holder of a value stays.
                         if (it == g.fields.end()) return false;
                         return !seen.insert(shaping::value_dedup_key(*it)).second;
                       });
                       return;
                     }
                     std::vector<std::string> accepted;
                     std::erase_if(grains, [&](const CalGrainResult& g) {
                       std::string text = near_duplicate_text(g);
                       for (const auto& prior : accepted) {
                         // Twenty distinct words with the last one changed share 18 of 20 pairs,
                         // 0.9, and count as duplicates; a change in the middle breaks two pairs,
                         // 17 of 21 or about 0.81, and both stay.
                         if (text_similarity(text, prior) >= kNearDuplicateThreshold) return true;
                       }
                       // Recording just the kept texts means a removed grain can't remove others:
                       // if B resembles A, and C resembles B but not A, C stays.
                       accepted.push_back(std::move(text));
                       return false;
                     });
                   },
                   [&](const with::ConflictResolution&) { resolve_conflicts(grains); },
                   [&](const with::MinScore& m) {
                     std::erase_if(grains, [&](const CalGrainResult& g) {
                       // Written as a negated >= so that a NaN score is removed too; deterministic
                       // grains are exempt whatever their score.
                       return !g.is_deterministic && !(g.score >= m.score);
                     });
                   },
                   [](const auto&) {},
               },
               option);
  }
}

CalResult<CalResultPayload> execute_assemble(const CalExecutor& executor, const AssembleStmt& stmt,
                                             const CalStoreFacade& facade, const CalQuery& query,
                                             std::vector<std::string>& warnings) {
  // Filled just when the statement has options of its own; they go after the query's, so the
  // query's run first in the post-merge pass. The reference below may point into this copy, which
  // therefore has to live until the return.
  std::optional<CalQuery> copy;
  if (!stmt.with_options.empty()) {
    copy = query;
    copy->with_options.insert(copy->with_options.end(), stmt.with_options.begin(), stmt.with_options.end());
  }
  const CalQuery& effective = copy ? *copy : query;

  // Tested before the sources, so a streaming statement returns with the merged options but makes
  // no budget note or manifest.
  if (stmt.streaming) return CalResultPayload{payload::StreamAssemble{stmt, effective.with_options}};
  if (stmt.sources) return multi_source(executor, stmt, facade, effective, warnings);
  return single_source(executor, stmt, facade, effective, warnings);
}

}  // namespace kelno::cal
