#include "run_core/checkpoint_forms.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "run_core/state_form_json.hpp"
#include "run_core/state_patch.hpp"

namespace kelno::run_core {
namespace {

using core::Json;

std::uint64_t next_id() {
  static std::atomic<std::uint64_t> ids{0};
  return ids.fetch_add(1, std::memory_order_relaxed) + 1;
}

Json set_to(Json value) { return Json{{"=", std::move(value)}}; }

// An object edit: the members changed or added, and those removed.
Json object_edit(Json members, Json dropped) {
  Json out{{"{}", std::move(members)}};
  if (!dropped.empty()) out["-"] = std::move(dropped);
  return out;
}

FormMember write_member(std::string_view key, const SchedulerState& state) {
  for (const StateFormMember& member : state_form_members())
    if (member.key == key) return member.write(state);
  return std::nullopt;
}

// The changes of one form against the last: the edits of the members that
// changed, and the members it leaves out now. Together they are the patch
// `state_patch` gives for the two forms, an object edit.
class Edits {
 public:
  explicit Edits(Json& form) : form_(form) {}

  // A member written whole: patched where it differs from the form's.
  void put(std::string_view name, FormMember now) {
    const std::string key(name);
    auto it = form_.find(key);
    if (!now) {
      if (it != form_.end()) {
        dropped_.push_back(key);
        form_.erase(it);
      }
      return;
    }
    if (it == form_.end()) {
      members_[key] = set_to(*now);
      form_[key] = std::move(*now);
    } else if (!same_json(*it, *now)) {
      members_[key] = state_patch(*it, *now);
      *it = std::move(*now);
    }
  }
  // A member the caller edits in place, with its patch.
  Json& member(std::string_view key) { return form_[std::string(key)]; }
  void patched(std::string_view key, Json patch) { members_[std::string(key)] = std::move(patch); }

  Json patch() && {
    std::sort(dropped_.begin(), dropped_.end());
    return object_edit(std::move(members_), std::move(dropped_));
  }

 private:
  Json& form_;
  Json members_ = Json::object();
  std::vector<std::string> dropped_;
};

// The indexes at which two arrays of one length differ, ascending. Compared
// a block at a time: arrays of numbers then compare as memory, and only the
// blocks that differ are looked at entry by entry.
template <class T>
std::vector<std::size_t> differing(const std::vector<T>& last, const std::vector<T>& now) {
  constexpr std::size_t kBlock = 256;
  std::vector<std::size_t> changed;
  for (std::size_t start = 0; start < now.size(); start += kBlock) {
    const std::size_t end = std::min(now.size(), start + kBlock);
    const auto offset = static_cast<std::ptrdiff_t>(start);
    const auto stop = static_cast<std::ptrdiff_t>(end);
    if constexpr (std::has_unique_object_representations_v<T>) {
      // Equal values are equal bytes: node states compare as memory too.
      if (std::memcmp(last.data() + offset, now.data() + offset, (end - start) * sizeof(T)) == 0) continue;
    } else if (std::equal(last.begin() + offset, last.begin() + stop, now.begin() + offset)) {
      continue;
    }
    for (std::size_t i = start; i < end; ++i)
      if (!(last[i] == now[i])) changed.push_back(i);
  }
  return changed;
}

// The same, looking only at the indexes `maybe` (each once, in any order:
// the entries are written by index) where the array noted its changes.
template <class T, class Indexes>
std::vector<std::size_t> differing(const std::vector<T>& last, const std::vector<T>& now, const Indexes& maybe) {
  std::vector<std::size_t> changed;
  for (std::size_t i : maybe)
    if (i < now.size() && !(last[i] == now[i])) changed.push_back(i);
  return changed;
}

// A per-node or per-edge array: only the entries that changed are written,
// and the array is set whole when more than half of them did, as
// `state_patch` does. `maybe_changed`: the only indexes that can differ
// from `last`, when the array noted them; all are compared otherwise.
template <class T, class Write, class Indexes = std::set<std::size_t>>
void sync_list(Edits& edits, std::string_view key, std::vector<T>& last, const std::vector<T>& now, Write write,
               const Indexes* maybe_changed = nullptr) {
  if (last.size() != now.size()) {
    edits.put(key, form_array(now, write));
    last = now;
    return;
  }
  const std::vector<std::size_t> changed =
      maybe_changed != nullptr ? differing(last, now, *maybe_changed) : differing(last, now);
  if (changed.empty()) return;
  Json& list = edits.member(key);
  Json entries = Json::object();
  const bool whole = changed.size() * 2 > now.size();
  for (std::size_t i : changed) {
    Json value = write(now[i]);
    if (!whole) entries[std::to_string(i)] = state_patch(list[i], value);
    list[i] = std::move(value);
    last[i] = now[i];
  }
  edits.patched(key, whole ? set_to(list) : Json{{"[]", std::move(entries)}, {"n", now.size()}});
}

// A map written as an object keyed as the map is: only the entries that
// changed are written. `omit_empty`: the form leaves the member out while
// the map is empty.
template <class V, class Write>
void sync_map(Edits& edits, std::string_view key, std::map<std::string, V>& last, const std::map<std::string, V>& now,
              Write write, bool omit_empty) {
  if (omit_empty && (last.empty() || now.empty())) {
    if (last.empty() && now.empty()) return;
    edits.put(key, now.empty() ? FormMember() : FormMember(form_object(now, write)));
    last = now;
    return;
  }
  Json& object = edits.member(key);
  Json members = Json::object();
  Json dropped = Json::array();
  auto a = last.begin();
  auto b = now.begin();
  while (a != last.end() || b != now.end()) {
    if (b == now.end() || (a != last.end() && a->first < b->first)) {
      dropped.push_back(a->first);
      object.erase(a->first);
      a = last.erase(a);
    } else if (a == last.end() || b->first < a->first) {
      Json value = write(b->second);
      members[b->first] = set_to(value);
      object[b->first] = std::move(value);
      last.emplace_hint(a, b->first, b->second);
      ++b;
    } else {
      if (!(a->second == b->second)) {
        Json value = write(b->second);
        Json& old = object[b->first];
        if (!same_json(old, value)) {
          members[b->first] = state_patch(old, value);
          old = std::move(value);
        }
        a->second = b->second;
      }
      ++a;
      ++b;
    }
  }
  if (!members.empty() || !dropped.empty()) edits.patched(key, object_edit(std::move(members), std::move(dropped)));
}

// The context: the members it noted as changed, or all of it when it
// cannot tell (another form's mark, read from a record, replaced whole).
void sync_context(Edits& edits, const RunContext& context, std::uint64_t stamp) {
  const Json& now = context.json();
  Json& old = edits.member("context");
  const std::set<std::string>* changed = context.changed_since(stamp);
  if (changed == nullptr || !old.is_object() || !now.is_object()) {
    if (!same_json(old, now)) {
      edits.patched("context", state_patch(old, now));
      old = now;
    }
    return;
  }
  Json members = Json::object();
  Json dropped = Json::array();
  for (const std::string& key : *changed) {  // in byte order, as the object's keys
    auto was = old.find(key);
    auto is = now.find(key);
    if (was == old.end() && is == now.end()) continue;
    if (was == old.end()) {
      members[key] = set_to(*is);
      old[key] = *is;
    } else if (is == now.end()) {
      dropped.push_back(key);
      old.erase(was);
    } else if (!same_json(*was, *is)) {
      members[key] = state_patch(*was, *is);
      *was = *is;
    }
  }
  if (!members.empty() || !dropped.empty())
    edits.patched("context", object_edit(std::move(members), std::move(dropped)));
}

Json node_state_json(NodeState state) { return std::string(node_state_name(state)); }
Json number_json(std::uint32_t n) { return n; }

// A noted list against the form's copy of it: only the entries it noted
// since the form marked `stamp` are compared, all of them when it cannot
// tell.
template <class T, class Write>
void sync_noted(Edits& edits, std::string_view key, NotedList<T>& last, const NotedList<T>& now, Write write,
                std::uint64_t stamp) {
  sync_list(edits, key, last.replace(), now.items(), write, now.changed_since(stamp));
}

// The lists and maps of `state` that note their changes: a form of them
// was taken as `stamp`.
void mark_noted(SchedulerState& state, std::uint64_t stamp) {
  state.context.mark(stamp);
  state.in_res.mark(stamp);
  for (NotedList<std::uint32_t>* list : {&state.attempt, &state.attempt_base, &state.edge_fired, &state.node_gen})
    list->mark(stamp);
  state.node_state.mark(stamp);
}

}  // namespace

StateForm CheckpointForms::first(SchedulerState& state) {
  form_ = std::make_shared<Json>(scheduler_state_to_json(state));
  last_ = state;
  last_.context = RunContext();  // kept in the form; a share here would make each change copy it
  last_in_res_ = state.in_res.nodes();
  last_.in_res = EdgeResolutions();
  id_ = next_id();
  mark_noted(state, id_);
  return StateForm{form_, std::nullopt, id_, 0};
}

StateForm CheckpointForms::take(SchedulerState& s) {
  if (!form_) return first(s);
  if (form_.use_count() > 1) form_ = std::make_shared<Json>(*form_);
  Edits edits(*form_);
  // Members without JSON values inside are compared as values first; the
  // phase and the inbox hold results and messages, whose values compare
  // looser than their text (1 and 1.0), so they are written every time.
  auto small = [&](std::string_view key, auto& last, const auto& now) {
    if (last == now) return;
    edits.put(key, write_member(key, s));
    last = now;
  };
  sync_map(edits, "abstract_flows", last_.abstract_flows, s.abstract_flows, abstract_flow_to_json, false);
  small("announced_asks", last_.announced_asks, s.announced_asks);
  sync_noted(edits, "attempt", last_.attempt, s.attempt, number_json, id_);
  sync_noted(edits, "attempt_base", last_.attempt_base, s.attempt_base, number_json, id_);
  small("cancel", last_.cancel, s.cancel);
  small("clock_ms", last_.clock_ms, s.clock_ms);
  sync_context(edits, s.context, id_);
  sync_noted(edits, "edge_fired", last_.edge_fired, s.edge_fired, number_json, id_);
  small("elapsed_ms", last_.elapsed_ms, s.elapsed_ms);
  small("exhausted", last_.exhausted, s.exhausted);
  small("failed", last_.failed, s.failed);
  small("folds", last_.folds, s.folds);
  sync_list(edits, "in_res", last_in_res_, s.in_res.nodes(), in_res_to_json, s.in_res.changed_since(id_));
  edits.put("inbox", write_member("inbox", s));
  small("inputs_seen", last_.inputs_seen, s.inputs_seen);
  sync_noted(edits, "node_gen", last_.node_gen, s.node_gen, number_json, id_);
  sync_noted(edits, "node_state", last_.node_state, s.node_state, node_state_json, id_);
  small("paused_at", last_.paused_at, s.paused_at);
  sync_map(edits, "pending_asks", last_.pending_asks, s.pending_asks, pending_ask_to_json, false);
  edits.put("phase", write_member("phase", s));
  small("run_id", last_.run_id, s.run_id);
  sync_map(edits, "send_tasks", last_.send_tasks, s.send_tasks, send_task_to_json, true);
  sync_map(edits, "spawn_counter", last_.spawn_counter, s.spawn_counter, number_json, true);
  small("spent", last_.spent, s.spent);
  small("superstep", last_.superstep, s.superstep);
  small("wall_open", last_.wall_open, s.wall_open);
  const std::uint64_t base = id_;
  id_ = next_id();
  mark_noted(s, id_);
  return StateForm{form_, std::move(edits).patch(), id_, base};
}

}  // namespace kelno::run_core
