/*
 * Puts questions to a decision model through a transport and classifies tool-failure texts into a
 * fixed set of causes. `ask` writes the request, sends it, parses the reply and updates the call
 * statistics; `classify_causes` builds on it with batches, a cache and a budget. Statistics and
 * cache have separate mutexes, which are never held together here, nor during a transport call.
 * Transport failures become error values, and a text that can't be classified gets an empty
 * verdict.
 */
#include "loop/decide/decider.hpp"

#include <array>
#include <exception>
#include <set>

#include "core/json/json_writer.hpp"
#include "loop/decide/parse_response.hpp"

namespace kelno::loop {
namespace {

using llm::LoopError;
using llm::LoopErrorKind;

// The ids are what verdicts carry and the descriptions are what the model chooses by. The ids must
// match the cause list of the tool-failure analyzer, which tallies both together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCauses{{
    {"timeout", "The call ran out of time: a deadline, timeout or no response in time."},
    {"executor_error",
     "The executor or the remote service failed while running the call: a transport fault, a crash, a 5xx, or an "
     "error the tool raised."},
    {"schema_validation_failed",
     "The call's input or output did not match the tool's schema: a missing, extra or wrongly typed field."},
    {"user_aborted", "A person or the calling agent cancelled or aborted the call."},
    {"context_overflow", "The model refused the request because the prompt was too long for its context window."},
    {"unknown", "None of the above, or the text does not say why the call failed."},
}};

LoopError decision_failed(std::string detail) { return {LoopErrorKind::DecisionFailed, std::move(detail)}; }

// {"questions": {id: question}, "state": state}, every object's keys in
// byte order. A repeated id or option id keeps the later entry.
std::string write_request(const core::Json& state, std::span<const Ask> asks) {
  core::Json questions = core::Json::object();
  for (const Ask& ask : asks) {
    core::Json q = core::Json::object();
    // Both kinds send instructions and a type; only a choice adds `criteria`, mapping each option
    // id to its description.
    std::visit(
        [&](const auto& a) {
          q["instructions"] = a.instructions;
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Ask::Choice>) {
            core::Json criteria = core::Json::object();
            for (const auto& [option, description] : a.options) criteria[option] = description;
            q["criteria"] = std::move(criteria);
            q["type"] = "choice";
          } else {
            q["type"] = "noul";
          }
        },
        ask.question);
    questions[ask.id()] = std::move(q);
  }
  core::Json request = core::Json::object();
  request["questions"] = std::move(questions);
  request["state"] = state;
  return core::write_sorted(request);
}

}  // namespace

DecisionTransport::~DecisionTransport() = default;

Decider::Decider(std::unique_ptr<DecisionTransport> transport, std::size_t classify_budget)
    : transport_(std::move(transport)), classify_budget_(classify_budget) {}

// The span views a static array, so callers may keep it for the life of the program.
std::span<const std::pair<std::string_view, std::string_view>> tool_failure_causes() { return kCauses; }

core::OrderedJson DeciderReport::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["backend"] = backend;
  out["calibrated"] = calibrated;
  out["calls"] = calls;
  out["failed_calls"] = failed_calls;
  // The key is left out, not written as null, while no failure has been recorded.
  if (last_error) out["last_error"] = *last_error;
  return out;
}

std::string write_decider_report(const DeciderReport& report) { return core::write_ordered(report.to_json()); }

std::expected<std::string, LoopError> Decider::call_transport(std::string_view request) const {
  // A transport that throws is a failed call like any other; nothing it
  // raises may leave this layer.
  try {
    return transport_->decide(request);
  } catch (const std::exception& e) {
    return std::unexpected(decision_failed(std::string("transport threw: ") + e.what()));
  } catch (...) {
    return std::unexpected(decision_failed("transport threw: unknown exception"));
  }
}

// An empty question list fails without reaching the transport, yet still counts as a call and a
// failed call. Errors from the transport come back as DecisionFailed whatever kind it reported,
// with the original text kept as detail.
std::expected<Answered, LoopError> Decider::ask(const core::Json& state, std::span<const Ask> asks) const {
  std::expected<Answered, LoopError> outcome = std::unexpected(decision_failed("no questions"));
  if (!asks.empty()) {
    auto reply = call_transport(write_request(state, asks));
    if (reply) {
      outcome = parse_response(*reply, asks, transport_->calibrated());
    } else if (reply.error().kind() == LoopErrorKind::DecisionFailed) {
      outcome = std::unexpected(std::move(reply).error());
    } else {
      outcome = std::unexpected(decision_failed(reply.error().to_string()));
    }
  }
  std::optional<std::string> failure;
  if (!outcome) failure = outcome.error().to_string();
  // Taken only after the reply is in, so a slow transport doesn't block other threads that ask or
  // read the report.
  std::lock_guard lock(stats_mu_);
  ++stats_.calls;
  if (failure) {
    ++stats_.failed_calls;
    // A later success doesn't clear this; the last error stays until `reset`.
    stats_.last_error = std::move(failure);
  }
  return outcome;
}

// Each input text gets an entry in the result, and an empty one means no accepted verdict.
std::map<std::string, std::optional<CauseVerdict>> Decider::classify_causes(
    std::span<const std::string> failures) const {
  std::map<std::string, std::optional<CauseVerdict>> result;
  // An uncalibrated transport is not asked at all, since its probabilities couldn't be held
  // against the acceptance threshold. Nothing is cached either.
  if (!transport_->calibrated()) {
    for (const auto& text : failures) result.emplace(text, std::nullopt);
    return result;
  }
  std::vector<std::string> misses;
  std::size_t cached = 0;
  {
    std::set<std::string_view> missed;
    std::lock_guard lock(cache_mu_);
    for (const auto& text : failures) {
      if (auto hit = cause_cache_.find(text); hit != cause_cache_.end()) {
        // A cached empty verdict is a hit too, so a text that failed once isn't asked again before
        // `reset`.
        result.insert_or_assign(text, hit->second);
      } else if (missed.insert(text).second) {
        misses.push_back(text);
      }
    }
    cached = cause_cache_.size();
  }
  // The budget limits cached texts until the next `reset`, not texts per call. With a budget of
  // 100, 90 cached and 15 misses, the first 10 are asked and the other 5 get empty verdicts that
  // aren't cached. The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t room = classify_budget_ > cached ? classify_budget_ - cached : 0;
  if (misses.size() > room) {
    for (std::size_t i = room; i < misses.size(); ++i) result.insert_or_assign(misses[i], std::nullopt);
    misses.resize(room);
  }
  if (misses.empty()) return result;

  const std::string backend = transport_->describe();
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& [id, description] : kCauses) options.emplace_back(id, description);

  for (std::size_t start = 0; start < misses.size(); start += kClassifyBatch) {
    const std::size_t end = std::min(misses.size(), start + kClassifyBatch);
    core::Json listed = core::Json::object();
    std::vector<Ask> asks;
    for (std::size_t i = start; i < end; ++i) {
      // Ids restart in each batch and tie a question to its text in `state.failures`: with batches
      // of 10, the text at index 12 is `c2` of the second batch.
      const std::string id = "c" + std::to_string(i - start);
      listed[id] = misses[i];
      asks.push_back(Ask::choice(
          id, "Which cause best explains the tool failure described by item \"" + id + "\" (in state.failures)?",
          options));
    }
    const core::Json state = {{"failures", std::move(listed)}};
    auto answered = ask(state, asks);
    // If the whole request failed, each text of the batch still passes through here and gets an
    // empty verdict, in the cache as well as in the result.
    for (std::size_t i = start; i < end; ++i) {
      std::optional<CauseVerdict> verdict;
      if (answered && answered->calibrated) {
        if (auto d = answered->choice.find(asks[i - start].id()); d != answered->choice.end()) {
          // Byte order of the option ids; only a strictly higher
          // probability replaces the best, so a tie goes to the smaller id.
          const std::pair<const std::string, double>* best = nullptr;
          for (const auto& entry : d->second)
            if (best == nullptr || entry.second > best->second) best = &entry;
          // Even the best cause is dropped when its probability is below the threshold. The stamp
          // records the probabilities of all options the reply gave, not just the winner's.
          if (best != nullptr && best->second >= kAcceptCause) {
            verdict = CauseVerdict{best->first, best->second,
                                   answered->judged_by(backend, kToolCauseStage, d->second)};
          }
        }
      }
      {
        std::lock_guard lock(cache_mu_);
        // The cache takes a copy, so this must come before the verdict is moved into the result.
        cause_cache_.insert_or_assign(misses[i], verdict);
      }
      result.insert_or_assign(misses[i], std::move(verdict));
    }
  }
  return result;
}

// Clearing the cache also restores the full classification budget and lets texts with empty
// verdicts be asked again.
void Decider::reset() const {
  {
    std::lock_guard lock(stats_mu_);
    stats_ = Stats{};
  }
  std::lock_guard lock(cache_mu_);
  cause_cache_.clear();
}

DeciderReport Decider::report() const {
  DeciderReport out;
  {
    // One lock covers the three fields, so the counts and the last error belong to the same
    // moment.
    std::lock_guard lock(stats_mu_);
    out.calls = stats_.calls;
    out.failed_calls = stats_.failed_calls;
    out.last_error = stats_.last_error;
  }
  out.backend = transport_->describe();
  out.calibrated = transport_->calibrated();
  return out;
}

}  // namespace kelno::loop
