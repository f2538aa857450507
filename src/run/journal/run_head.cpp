#include "run/journal/run_head.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/journal/journal_grains.hpp"
#include "run_core/state_patch.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::journal {
namespace {

using core::Json;

// Bumped when the kept form changes; a row of another form is folded anew.
constexpr std::uint64_t kHeadForm = 1;

Json pause_json(const PauseLog& log) {
  Json open = nullptr;
  if (log.open) {
    open = Json{{"because", log.open->because},
                {"paused_by", log.open->paused_by},
                {"request", log.open->request},
                {"requested_at", log.open->requested_at}};
  }
  return Json{{"open", std::move(open)},
              {"paused", log.paused},
              {"paused_at", log.paused_at},
              {"paused_superstep", log.paused_superstep},
              {"requests", log.requests}};
}

Json head_json(const RunHead& head) {
  return Json{{"checkpoints", head.checkpoints},
              {"entries", head.entries},
              {"form", kHeadForm},
              {"newest", head.newest ? Json(head.newest->to_hex()) : Json(nullptr)},
              {"newest_superstep", head.newest_superstep},
              {"pauses", pause_json(head.pauses)},
              {"seq", head.seq},
              {"summary", head.summary}};
}

constexpr std::array<std::string_view, 4> kSummaryKeys{"pending_asks", "phase", "spent", "superstep"};

Json summary_of(const Json& state) {
  if (!state.is_object()) return nullptr;
  Json out = Json::object();
  for (std::string_view key : kSummaryKeys) {
    if (auto it = state.find(key); it != state.end()) out[std::string(key)] = *it;
  }
  return out;
}

bool summarized(std::string_view key) {
  return std::find(kSummaryKeys.begin(), kSummaryKeys.end(), key) != kSummaryKeys.end();
}

// The summary of a patched state from the summary of its base: the patch's
// edits of the summarized members, the others passed over. False when the
// patch is no edit of an object.
bool follow_patch(Json& summary, const Json& patch) {
  if (auto set = patch.find("="); set != patch.end() && patch.size() == 1) {
    summary = summary_of(*set);
    return true;
  }
  auto members = patch.find("{}");
  if (!summary.is_object() || members == patch.end() || !members->is_object()) return false;
  Json partial = {{"{}", Json::object()}};
  for (std::string_view key : kSummaryKeys) {
    if (auto it = members->find(key); it != members->end()) partial["{}"][std::string(key)] = *it;
  }
  if (auto drop = patch.find("-"); drop != patch.end() && drop->is_array()) {
    Json dropped = Json::array();
    for (const Json& key : *drop) {
      if (key.is_string() && summarized(key.get_ref<const std::string&>())) dropped.push_back(key);
    }
    if (!dropped.empty()) partial["-"] = std::move(dropped);
  }
  return run_core::apply_state_patch(summary, partial);
}

template <class T>
bool take(const Json& object, std::string_view key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

std::optional<PauseLog> read_pauses(const Json& v) {
  PauseLog log;
  if (!v.is_object() || !take(v, "paused", log.paused) || !take(v, "paused_at", log.paused_at) ||
      !take(v, "paused_superstep", log.paused_superstep) || !take(v, "requests", log.requests))
    return std::nullopt;
  auto open = v.find("open");
  if (open == v.end()) return std::nullopt;
  if (open->is_object()) {
    PauseRequest request;
    if (!take(*open, "because", request.because) || !take(*open, "paused_by", request.paused_by) ||
        !take(*open, "request", request.request) || !take(*open, "requested_at", request.requested_at))
      return std::nullopt;
    log.open = std::move(request);
  } else if (!open->is_null()) {
    return std::nullopt;
  }
  return log;
}

// None for a row that does not read as a kept head of this form.
std::optional<RunHead> read_head(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  RunHead head;
  std::uint64_t form = 0;
  if (!take(v, "form", form) || form != kHeadForm || !take(v, "seq", head.seq) ||
      !take(v, "checkpoints", head.checkpoints) || !take(v, "entries", head.entries) ||
      !take(v, "newest_superstep", head.newest_superstep))
    return std::nullopt;
  auto newest = v.find("newest");
  if (newest == v.end()) return std::nullopt;
  if (newest->is_string()) {
    auto hash = core::Hash::from_hex(newest->get<std::string>());
    if (!hash) return std::nullopt;
    head.newest = *hash;
  } else if (!newest->is_null()) {
    return std::nullopt;
  }
  auto summary = v.find("summary");
  if (summary == v.end()) return std::nullopt;
  head.summary = *summary;
  auto pauses = v.find("pauses");
  if (pauses == v.end()) return std::nullopt;
  auto log = read_pauses(*pauses);
  if (!log) return std::nullopt;
  head.pauses = std::move(*log);
  return head;
}

// Folds the grains after `head.seq` into it. `keys` holds the entry keys
// seen when the fold starts from the journal's beginning, so the count is
// exactly `load`'s; from a kept head it is none (see the header).
core::Result<void> fold(store::Kelno& store, std::string_view run_ns, std::string_view run_id, RunHead& head,
                        std::set<run_core::JournalKey>* keys) {
  auto last = page_run(store, run_ns, run_id, head.seq, [&](const store::RunGrain& rg) -> core::Result<void> {
    const core::DeserializedGrain& g = rg.grain;
    if (is_checkpoint(g)) {
      KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(g));
      const std::uint64_t superstep = g.get_u64("superstep").value_or(0);
      head.checkpoints += 1;
      if (!head.newest || superstep >= head.newest_superstep) {
        // A patch over the newest checkpoint moves its summary on; one over
        // any other is rebuilt from its chain.
        if (!stored.patch) {
          head.summary = summary_of(*stored.value);
        } else if (head.newest != stored.base || !follow_patch(head.summary, *stored.value)) {
          KELNO_TRY(const Json state, stored_state(store, g.hash));
          head.summary = summary_of(state);
        }
        head.newest = g.hash;
        head.newest_superstep = superstep;
      }
    } else if (is_input(g)) {
      return {};  // steering messages are not part of the head
    } else if (auto pause = pause_event(g)) {
      head.pauses.apply(*pause);
    } else if (auto key = effect_key(g, run_id)) {
      const bool opens = keys ? keys->insert(std::move(*key)).second
                              : g.get_str("status") == std::optional<std::string_view>("pending") ||
                                    !g.get_str("derived_from");
      if (opens) head.entries += 1;
    }
    return {};
  });
  if (!last) return std::unexpected(std::move(last.error()));
  head.seq = *last;
  return {};
}

core::Result<RunHead> fold_from_start(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  RunHead head;
  std::set<run_core::JournalKey> keys;
  KELNO_TRY_VOID(fold(store, run_ns, run_id, head, &keys));
  return head;
}

}  // namespace

std::string run_head_key(std::string_view run_ns, std::string_view run_id) {
  return "run_head:" + core::write_sorted(Json::array({std::string(run_ns), std::string(run_id)}));
}

core::Result<RunHead> run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  const std::string key = run_head_key(run_ns, run_id);
  KELNO_TRY(std::optional<std::string> kept, store.meta_get(key));
  std::optional<RunHead> head = kept ? read_head(*kept) : std::nullopt;
  const std::int64_t kept_seq = head ? head->seq : -1;
  if (head) {
    KELNO_TRY_VOID(fold(store, run_ns, run_id, *head, nullptr));
  } else {
    KELNO_TRY(RunHead fresh, fold_from_start(store, run_ns, run_id));
    head = std::move(fresh);
  }
  // Kept again only when it moved; a memory that cannot be written keeps
  // nothing and folds again next time.
  if (head->seq != kept_seq && head->seq > 0) (void)store.meta_put(key, core::write_sorted(head_json(*head)));
  return std::move(*head);
}

core::Result<Json> newest_state(store::Kelno& store, const RunHead& head) {
  if (!head.newest) return Json(nullptr);
  return stored_state(store, *head.newest);
}

core::Result<Json> stored_state(store::Kelno& store, const core::Hash& checkpoint) {
  // The patches back to a whole state, newest first, then applied oldest
  // first.
  std::vector<core::DeserializedGrain> patches;
  Json state;
  for (core::Hash at = checkpoint;;) {
    KELNO_TRY(core::DeserializedGrain grain, store::get_stored(store, at));
    KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(grain));
    if (!stored.patch) {
      state = *stored.value;
      break;
    }
    at = *stored.base;
    patches.push_back(std::move(grain));
  }
  for (auto it = patches.rbegin(); it != patches.rend(); ++it) {
    KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(*it));
    if (!run_core::apply_state_patch(state, *stored.value))
      return std::unexpected(core::KelnoError::validation("checkpoint " + it->hash.to_hex() +
                                                          " stores a patch that does not fit its base"));
  }
  return state;
}

}  // namespace kelno::run::journal
