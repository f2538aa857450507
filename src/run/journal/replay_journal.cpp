/*
 * Loads a journal for replay through load_records, but keeps each success as the text of its
 * record. merge_result fills the entries, and StoredResult::read parses the text when the outcome
 * is wanted.
 */
#include "run/journal/replay_journal.hpp"

#include <utility>

#include "run/journal/journal_grains.hpp"

namespace kelno::run::journal {
namespace {

// A few decoded records at a time: a memory read's result record carries
// its read record too, so a page of them weighs many times their results.
constexpr std::uint64_t kReplayPage = 64;

void merge_result(std::map<run_core::JournalKey, std::optional<StoredResult>>& entries, const core::DeserializedGrain& g,
                  std::string_view run_id) {
  std::optional<run_core::JournalKey> key = effect_key(g, run_id);
  if (!key) return;
  const std::string_view status = g.get_str("status").value_or("completed");
  // The key is entered for a pending record too, so an effect without a result is present but
  // empty; a result already there stays.
  auto it = entries.try_emplace(std::move(*key)).first;
  if (status == "pending") return;
  if (status == "failed") {
    it->second.emplace(failure_of(g));
    return;
  }
  std::optional<std::string_view> text = success_text(g);
  // The text is copied, because the view into g does not outlive the record.
  it->second.emplace(text ? std::optional<std::string>(*text) : std::nullopt, success_usage(g));
}

}  // namespace

run_core::EffectOutcome StoredResult::read() const {
  const auto* success = std::get_if<run_core::EffectOutcome::Success>(&outcome_.value);
  if (success == nullptr) return outcome_;
  const std::optional<std::string_view> text = text_ ? std::optional<std::string_view>(*text_) : std::nullopt;
  // Parsed anew on each call; nothing is cached.
  return run_core::EffectOutcome::Success{success_value(text), success->usage};
}

std::uint64_t ReplayJournal::results() const {
  std::uint64_t n = 0;
  // Counts failures as well as successes, but not keys that have only an intent.
  for (const auto& [key, result] : entries) n += result ? 1 : 0;
  return n;
}

core::Result<ReplayJournal> load_for_replay(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  ReplayJournal journal;
  KELNO_TRY_VOID(load_records(store, run_ns, run_id, kReplayPage, journal.view,
                              [&](core::DeserializedGrain& g) { merge_result(journal.entries, g, run_id); }));
  return journal;
}

}  // namespace kelno::run::journal
