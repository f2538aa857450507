/*
 * Turns a query and its candidate texts into decision requests, then turns the answers back into
 * relevance and verbatim numbers per candidate. disclosure_requests wraps capped texts as JSON
 * items and closes a chunk into a request before its state would pass the byte limit.
 * judge_candidates sends the requests in order and maps answer k to candidate first + k, so item
 * positions, question ids and first positions must stay in step. The first backend error or
 * unusable answer ends the run and drops the judgments collected so far.
 */
#include "cal/assemble/judge.hpp"

#include <cmath>

#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

namespace decide = core::decide;

std::string idx(std::size_t n) { return std::to_string(n); }

}  // namespace


namespace {

// Four levels, lowest first, matching the 0..3 score range that judge_candidates accepts and
// divides by 3; adding or removing a level means changing both.
const std::vector<std::string>& relevance_levels() {
  static const std::vector<std::string> levels = {"off-topic", "tangential", "relevant", "directly answers"};
  return levels;
}

core::Json state_of(std::string_view query, core::Json items) {
  core::Json state = core::Json::object();
  state["candidates"] = std::move(items);
  state["query"] = std::string(query);
  return state;
}

// Asks two questions per item, with k counted inside this request. judge_candidates relies on this
// pairing when it halves the question count.
decide::DecideRequest close_chunk(std::string_view query, core::Json items) {
  decide::DecideRequest request;
  for (std::size_t k = 0; k < items.size(); ++k) {
    request.questions.emplace(
        "rel_" + idx(k),
        decide::ScoreQuestion{"How relevant is candidates[" + idx(k) + "] to `query` for answering it?",
                              relevance_levels()});
    request.questions.emplace(
        "verbatim_" + idx(k),
        decide::NoulQuestion{"Would a one-line summary of candidates[" + idx(k) + "] lose a detail `query` needs?",
                             std::nullopt});
  }
  // The loop above still needs items.size(), so the array is moved away only once the questions
  // are built.
  request.state = state_of(query, std::move(items));
  return request;
}

core::Json item_of(std::size_t i, std::string_view candidate) {
  core::Json item = core::Json::object();
  item["i"] = static_cast<std::uint64_t>(i);
  item["text"] = std::string(cap_chars(candidate, kJudgeCandidateChars));
  return item;
}

void append_distinct(std::vector<std::string>& seen, const std::string& name) {
  for (const auto& s : seen) {
    if (s == name) return;
  }
  seen.push_back(name);
}

std::string join_comma(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

std::string found_text(const decide::Decision& decision, const std::string& id) {
  auto it = decision.answers.find(id);
  if (it == decision.answers.end()) return "None";
  return "Some(" + decide::describe_answer(it->second) + ")";
}

}  // namespace

// Counts each byte that is not a UTF-8 continuation byte as the start of a character and cuts
// before start n + 1. For "héy" and n = 2, the y at byte 3 is the third start, so the first 3
// bytes come back. The result is a view into text and must not outlive it.
std::string_view cap_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::vector<std::pair<core::decide::DecideRequest, std::size_t>> disclosure_requests(
    std::string_view query, const std::vector<std::string>& candidates) {
  std::vector<std::pair<decide::DecideRequest, std::size_t>> requests;
  const std::size_t base = core::write_sorted(state_of(query, core::Json::array())).size();
  core::Json items = core::Json::array();
  std::size_t size = base;
  std::size_t first = 0;
  for (std::size_t p = 0; p < candidates.size(); ++p) {
    core::Json item = item_of(items.size(), candidates[p]);
    const std::size_t item_len = core::write_sorted(item).size();
    // The extra 1 pays for the comma between items.
    size += item_len + 1;
    // An empty chunk is never closed, so an item that passes the limit by itself still goes out,
    // alone in its request.
    if (!items.empty() && size > kJudgeChunkBytes) {
      requests.emplace_back(close_chunk(query, std::move(items)), first);
      items = core::Json::array();
      // The item carried its number from the full chunk; as item 0 it is rebuilt and measured
      // again, because the digits of i count towards the length.
      item = item_of(0, candidates[p]);
      size = base + 1 + core::write_sorted(item).size();
      first = p;
    }
    items.push_back(std::move(item));
  }
  if (!items.empty()) requests.emplace_back(close_chunk(query, std::move(items)), first);
  return requests;
}

core::decide::DecideResult<Judgments> judge_candidates(const core::decide::DecisionBackend& backend,
                                                       std::string_view query,
                                                       const std::vector<std::string>& candidates) {
  Judgments out;
  std::vector<std::string> providers;
  std::vector<std::string> models;
  for (auto& [request, first] : disclosure_requests(query, candidates)) {
    auto decision = backend.decide(request);
    if (!decision) return std::unexpected(decision.error());
    const std::size_t count = request.questions.size() / 2;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = first + k;
      Judgment judgment;
      const std::string rel_id = "rel_" + idx(k);
      auto rel = decision->answers.find(rel_id);
      const auto* score = rel == decision->answers.end() ? nullptr : std::get_if<decide::ScoreAnswer>(&rel->second);
      // NaN would pass both range comparisons, so the finite check is needed as well.
      if (score == nullptr || !std::isfinite(score->score) || score->score < 0.0F || score->score > 3.0F) {
        return std::unexpected(decide::DecideError::malformed(
            "candidate " + idx(p) + ": rel_" + idx(k) + " is not a score in 0..=3 (" + found_text(*decision, rel_id) + ")"));
      }
      // Maps 0..3 onto 0..1; a score of 1.5 becomes 0.5.
      judgment.relevance = score->score / 3.0F;
      const std::string verb_id = "verbatim_" + idx(k);
      auto verb = decision->answers.find(verb_id);
      const auto* noul = verb == decision->answers.end() ? nullptr : std::get_if<decide::NoulAnswer>(&verb->second);
      if (noul == nullptr || !std::isfinite(noul->p) || noul->p < 0.0F || noul->p > 1.0F) {
        return std::unexpected(decide::DecideError::malformed(
            "candidate " + idx(p) + ": verbatim_" + idx(k) + " is not a noul in 0..=1 (" + found_text(*decision, verb_id) + ")"));
      }
      judgment.verbatim = noul->p;
      out.judgments.push_back(judgment);
    }
    append_distinct(providers, decision->provider);
    append_distinct(models, decision->model);
    out.provenance.latency_ms += decision->latency_ms;
    out.provenance.requests += 1;
    out.provenance.calibrated = out.provenance.calibrated && decision->calibrated;
  }
  out.provenance.providers = join_comma(providers);
  out.provenance.models = join_comma(models);
  return out;
}

}  // namespace kelno::cal
