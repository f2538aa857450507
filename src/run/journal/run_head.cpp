#include "run/journal/run_head.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/persist.hpp"
#include "run_core/state_patch.hpp"
#include "store/kelno.hpp"
#include "store/edges/run_reads.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::journal {
namespace {

using core::Json;

// The form of the head a checkpoint carries; a checkpoint carrying another
// form (or none) sends the read to the whole journal. The rows of form 1
// that memories written before kept in `meta` are no longer read.
constexpr std::uint64_t kHeadForm = 2;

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

// None for a carried head that does not read as one of this form.
std::optional<RunHead> read_head(const Json& v) {
  if (!v.is_object()) return std::nullopt;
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
  // Absent from heads carried before it was: those are continued from
  // `seq`, which holds in the memory that wrote them.
  if (auto last = v.find("last"); last != v.end() && !last->is_null()) {
    if (!last->is_string()) return std::nullopt;
    auto hash = core::Hash::from_hex(last->get<std::string>());
    if (!hash) return std::nullopt;
    head.last = *hash;
  }
  auto pauses = v.find("pauses");
  if (pauses == v.end()) return std::nullopt;
  auto log = read_pauses(*pauses);
  if (!log) return std::nullopt;
  head.pauses = std::move(*log);
  // Absent from heads carried before they counted steering messages.
  if (auto inputs = v.find("inputs"); inputs != v.end()) {
    if (!inputs->is_number_unsigned()) return std::nullopt;
    head.inputs = inputs->get<std::uint64_t>();
  }
  // The summary of the head before the checkpoint is not carried: the
  // checkpoint itself, folded next, is the newest (see `fold`).
  head.summary = nullptr;
  return head;
}

// The head a checkpoint carries, none when it carries none of this form.
const Json* carried_member(const core::DeserializedGrain& g) {
  const core::Json* context = manifest::stored_context(g);
  if (context == nullptr || !context->is_object()) return nullptr;
  auto it = context->find(kCarriedHead);
  return it == context->end() ? nullptr : &*it;
}

// How a fold takes each checkpoint's summary: from what the checkpoint
// carries (an inspection), or from its stored state (what verification
// holds the carried one against).
enum class Summaries { Carried, Stored };

// The summary of checkpoint `g` when it becomes the newest.
core::Result<void> follow_checkpoint(store::Kelno& store, const core::DeserializedGrain& g,
                                     const StoredCheckpoint& stored, Summaries summaries, RunHead& head) {
  if (summaries == Summaries::Carried) {
    if (const Json* carried = carried_member(g); carried != nullptr && carried->is_object()) {
      if (auto own = carried->find("state_summary"); own != carried->end()) {
        head.summary = *own;
        return {};
      }
    }
  }
  // A patch over the newest checkpoint moves its summary on; one over any
  // other (or over a newest whose summary is not at hand) is rebuilt from
  // its chain.
  if (!stored.patch) {
    head.summary = summary_of(*stored.value);
  } else if (head.newest != stored.base || head.summary.is_null() || !follow_patch(head.summary, *stored.value)) {
    KELNO_TRY(const Json state, stored_state(store, g.hash));
    head.summary = summary_of(state);
  }
  return {};
}

// Folds the grains after `head.seq` into it. `keys` holds the entry keys
// seen when the fold starts from the journal's beginning, so the count is
// exactly `load`'s; from a carried head it is none (see the header).
core::Result<void> fold(store::Kelno& store, std::string_view run_ns, std::string_view run_id, RunHead& head,
                        std::set<run_core::JournalKey>* keys, Summaries summaries, const SeenRecord* seen = nullptr) {
  std::optional<core::Hash> last_hash;
  auto last = page_run(store, run_ns, run_id, head.seq, [&](const store::RunGrain& rg) -> core::Result<void> {
    const core::DeserializedGrain& g = rg.grain;
    last_hash = g.hash;
    if (seen != nullptr) (*seen)(rg);
    if (is_checkpoint(g)) {
      KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(g));
      const std::uint64_t superstep = g.get_u64("superstep").value_or(0);
      head.checkpoints += 1;
      if (!head.newest || superstep >= head.newest_superstep) {
        KELNO_TRY_VOID(follow_checkpoint(store, g, stored, summaries, head));
        head.newest = g.hash;
        head.newest_superstep = superstep;
      }
    } else if (is_input(g)) {
      // Counted as `load` lists them: those that carry a message.
      if (head.inputs && g.find("object") != nullptr) *head.inputs += 1;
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
  if (last_hash) head.last = *last_hash;
  // A head that starts from a carried one and meets no newer checkpoint
  // (none can be older than the one carrying it) has its summary rebuilt.
  if (head.summary.is_null() && head.newest) {
    KELNO_TRY(const Json state, stored_state(store, *head.newest));
    head.summary = summary_of(state);
  }
  return {};
}

core::Result<RunHead> fold_from_start(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                      Summaries summaries) {
  RunHead head;
  head.inputs = 0;
  std::set<run_core::JournalKey> keys;
  KELNO_TRY_VOID(fold(store, run_ns, run_id, head, &keys, summaries));
  return head;
}

// Where in this memory a carried head goes on: after the grain it names,
// else (a head carried before heads named it) after its number, which only
// the memory that wrote it can hold below the checkpoint carrying it. None
// when neither holds here: the grain is gone, or the number is another
// memory's.
core::Result<std::optional<std::int64_t>> resume_point(store::Kelno& store, const RunHead& head,
                                                       std::int64_t checkpoint_seq) {
  if (!head.last) {
    if (head.seq >= checkpoint_seq) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(head.seq);
  }
  const core::Hash::Bytes& bytes = head.last->bytes();
  KELNO_TRY(auto rows, store.db().query("SELECT seq FROM grains WHERE hash = ?1",
                                        {store::Bytes(bytes.begin(), bytes.end())}));
  if (rows.empty()) return std::optional<std::int64_t>();
  auto seq = rows.front().integer(0);
  if (!seq || *seq >= checkpoint_seq) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(*seq);
}

std::string shown(const Json& v) { return core::write_sorted(v); }

}  // namespace

core::Result<std::optional<RunHead>> carried_run_head(store::Kelno& store, std::string_view run_ns,
                                                      std::string_view run_id, const store::RunGrain& newest,
                                                      const SeenRecord& seen) {
  const Json* carried = carried_member(newest.grain);
  if (carried == nullptr) return std::optional<RunHead>();
  std::optional<RunHead> head = read_head(*carried);
  if (!head) return std::optional<RunHead>();
  KELNO_TRY(const std::optional<std::int64_t> from, resume_point(store, *head, newest.seq));
  if (!from) return std::optional<RunHead>();
  head->seq = *from;
  KELNO_TRY_VOID(fold(store, run_ns, run_id, *head, nullptr, Summaries::Carried, seen ? &seen : nullptr));
  return head;
}

core::Result<RunHead> run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  KELNO_TRY(std::optional<store::RunGrain> newest, newest_checkpoint_grain(store, run_ns, run_id));
  if (newest) {
    KELNO_TRY(std::optional<RunHead> head, carried_run_head(store, run_ns, run_id, *newest, {}));
    if (head) return std::move(*head);
  }
  return fold_from_start(store, run_ns, run_id, Summaries::Carried);
}

core::Result<RunHead> counted_run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  KELNO_TRY(RunHead head, run_head(store, run_ns, run_id));
  if (head.inputs) return head;
  return fold_from_start(store, run_ns, run_id, Summaries::Carried);
}

core::Result<void> fold_after(store::Kelno& store, std::string_view run_ns, std::string_view run_id, RunHead& head) {
  return fold(store, run_ns, run_id, head, nullptr, Summaries::Carried);
}

core::Result<RunHead> whole_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  return fold_from_start(store, run_ns, run_id, Summaries::Stored);
}

core::Result<RunHead> view_head(const JournalView& view) { return view_head(view, view.entries.size()); }

core::Result<RunHead> view_head(const JournalView& view, std::uint64_t entries) {
  RunHead head;
  head.seq = view.last_seq;
  head.checkpoints = view.checkpoints.size();
  head.entries = entries;
  // The rows are in ascending superstep, ties in journal order: the last is
  // the one a fold keeps as the newest.
  if (!view.checkpoints.empty()) {
    head.newest = view.checkpoints.back().hash;
    head.newest_superstep = view.checkpoints.back().superstep;
  }
  head.pauses = view.pauses;
  head.inputs = view.inputs.size();
  KELNO_TRY(const Json state, view.newest_state());
  head.summary = summary_of(state);
  return head;
}

Json carried_head(const RunHead& before, const Json& state) {
  Json head{{"checkpoints", before.checkpoints},
            {"entries", before.entries},
            {"form", kHeadForm},
            {"last", before.last ? Json(before.last->to_hex()) : Json(nullptr)},
            {"newest", before.newest ? Json(before.newest->to_hex()) : Json(nullptr)},
            {"newest_superstep", before.newest_superstep},
            {"pauses", pause_json(before.pauses)},
            {"seq", before.seq},
            {"state_summary", summary_of(state)}};
  if (before.inputs) head["inputs"] = *before.inputs;
  return head;
}

std::string head_difference(const RunHead& a, const RunHead& b) {
  std::string out;
  const auto differs = [&](std::string_view name, const std::string& x, const std::string& y) {
    if (x == y) return;
    if (!out.empty()) out += "; ";
    out += std::string(name) + ": " + x + "\xE2\x89\xA0" + y;
  };
  differs("checkpoints", std::to_string(a.checkpoints), std::to_string(b.checkpoints));
  differs("journal_entries", std::to_string(a.entries), std::to_string(b.entries));
  differs("newest", a.newest ? a.newest->to_hex() : "none", b.newest ? b.newest->to_hex() : "none");
  differs("pause", shown(pause_json(a.pauses)), shown(pause_json(b.pauses)));
  // A head carried before heads counted steering messages has no count to
  // hold against the journal's.
  if (a.inputs && b.inputs) differs("inputs", std::to_string(*a.inputs), std::to_string(*b.inputs));
  differs("summary", shown(a.summary), shown(b.summary));
  return out;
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
