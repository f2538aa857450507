/*
 * Turns a trigger's evaluation state into JSON text and back, and keeps that text in a meta row
 * keyed by the trigger's id. A caller reads state and text together with trigger_state, changes
 * the state, and hands the old text to put_trigger_state or release_trigger_state, which swap the
 * row only while it still holds that text. The stored text is therefore the version token: a state
 * serialized again cannot stand in for it, since a row in array form or with another key order
 * would not match.
 */
#include "store/edges/trigger_state.hpp"

#include <array>

#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/grain/grain.hpp"
#include "store/db.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::store {
namespace {

using core::Json;
using core::JsonError;
using core::JsonResult;

// Every function here that touches a row builds its key from this prefix, so changing it would cut
// off the states already stored.
constexpr std::string_view kPrefix = "trg:";
// The array form's fields, in order. "firing_at", newer than the form, is
// read from the object form only.
constexpr std::array<std::string_view, 12> kFields{"next_due_at", "last_fired_at", "cursor", "op_cursor",
                                                   "claimed_by", "lease_until", "fence", "paused",
                                                   "exhausted", "consecutive_failures", "last_error", "partials"};

// Null becomes an empty optional before `read` runs, so the readers passed in deal only with
// present values, and their errors pass through unchanged.
template <class T, class F>
JsonResult<std::optional<T>> optional_of(const Json& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  KELNO_TRY(T value, read(v));
  return std::optional<T>(std::move(value));
}

JsonResult<std::map<std::string, std::int64_t>> members_of(const Json& v) {
  KELNO_TRY(auto object, core::expect_object(v));
  std::map<std::string, std::int64_t> out;
  for (const auto& [k, e] : *object) {
    KELNO_TRY(auto n, core::expect_i64(e));
    out.emplace(k, n);
  }
  return out;
}

// Takes an array or an object. A short array leaves the rest at its defaults: [] is an empty
// match, [{"a":5}] has one member and started_ms 0, and three elements are refused. Unknown object
// keys are skipped.
JsonResult<PartialMatch> partial_of(const Json& v) {
  PartialMatch p;
  if (v.is_array()) {
    if (v.size() > 2) return std::unexpected(core::invalid_length(v.size(), "fewer elements in array"));
    if (v.size() > 0) {
      KELNO_TRY(p.members, members_of(v[0]));
    }
    if (v.size() > 1) {
      KELNO_TRY(p.started_ms, core::expect_i64(v[1]));
    }
    return p;
  }
  KELNO_TRY(auto object, core::expect_object(v, "struct PartialMatch"));
  for (const auto& [k, e] : *object) {
    if (k == "members") {
      KELNO_TRY(p.members, members_of(e));
    } else if (k == "started_ms") {
      KELNO_TRY(p.started_ms, core::expect_i64(e));
    }
  }
  return p;
}

// Serves both the array and the object form, so the two cannot differ in how a field is read. An
// unknown key matches no branch and still succeeds. A new field needs a branch here and a line in
// trigger_state_text, or it is lost on the next write.
JsonResult<void> set_field(TriggerState& s, std::string_view key, const Json& v) {
  auto i64 = [](const Json& x) { return core::expect_i64(x); };
  auto text = [](const Json& x) { return core::expect_string(x); };
  if (key == "next_due_at") {
    KELNO_TRY(s.next_due_at, optional_of<std::int64_t>(v, i64));
  } else if (key == "last_fired_at") {
    KELNO_TRY(s.last_fired_at, optional_of<std::int64_t>(v, i64));
  } else if (key == "cursor") {
    KELNO_TRY(s.cursor, optional_of<std::string>(v, text));
  } else if (key == "op_cursor") {
    KELNO_TRY(s.op_cursor, optional_of<std::int64_t>(v, i64));
  } else if (key == "claimed_by") {
    KELNO_TRY(s.claimed_by, optional_of<std::string>(v, text));
  } else if (key == "lease_until") {
    KELNO_TRY(s.lease_until, optional_of<std::int64_t>(v, i64));
  } else if (key == "firing_at") {
    KELNO_TRY(s.firing_at, optional_of<std::int64_t>(v, i64));
  } else if (key == "fence") {
    KELNO_TRY(s.fence, core::expect_u64(v));
  } else if (key == "paused") {
    KELNO_TRY(s.paused, core::expect_bool(v));
  } else if (key == "exhausted") {
    KELNO_TRY(s.exhausted, core::expect_bool(v));
  } else if (key == "consecutive_failures") {
    KELNO_TRY(s.consecutive_failures, core::expect_u32(v));
  } else if (key == "last_error") {
    KELNO_TRY(s.last_error, optional_of<std::string>(v, text));
  } else if (key == "partials") {
    KELNO_TRY(auto object, core::expect_object(v));
    for (const auto& [name, p] : *object) {
      KELNO_TRY(auto partial, partial_of(p));
      s.partials.emplace(name, std::move(partial));
    }
  }
  return {};
}

}  // namespace

// Keys come out in the order of the calls and map entries in sorted order, so the layout does not
// depend on how the state was filled.
std::string trigger_state_text(const TriggerState& s) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  auto opt_int = [&](std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) w.key(k).integer(*v);
  };
  auto opt_text = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) w.key(k).string(*v);
  };
  opt_int("next_due_at", s.next_due_at);
  opt_int("last_fired_at", s.last_fired_at);
  opt_text("cursor", s.cursor);
  opt_int("op_cursor", s.op_cursor);
  opt_text("claimed_by", s.claimed_by);
  opt_int("lease_until", s.lease_until);
  opt_int("firing_at", s.firing_at);
  w.key("fence").unsigned_integer(s.fence);
  w.key("paused").boolean(s.paused);
  w.key("exhausted").boolean(s.exhausted);
  w.key("consecutive_failures").unsigned_integer(s.consecutive_failures);
  opt_text("last_error", s.last_error);
  // Leaving out an empty map loses nothing: a missing key leaves the parsed state's map empty as
  // well.
  if (!s.partials.empty()) {
    w.key("partials").begin_object();
    for (const auto& [name, p] : s.partials) {
      w.key(name).begin_object().key("members").begin_object();
      for (const auto& [member, value] : p.members) w.key(member).integer(value);
      w.end_object().key("started_ms").integer(p.started_ms).end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

core::Result<TriggerState> parse_trigger_state(std::string_view text) {
  auto fail = [](const JsonError& e) { return std::unexpected(core::KelnoError::validation(e.to_string())); };
  // Repeated keys are refused by the reader ("duplicate field `fence`").
  auto parsed = core::parse_json(text);
  if (!parsed) return fail(parsed.error());
  TriggerState s;
  if (parsed->is_array()) {
    if (parsed->size() > kFields.size())
      return fail(core::invalid_length(parsed->size(), "fewer elements in array"));
    // Position decides the field, and the size check above keeps i inside kFields. A shorter array
    // leaves later fields at their defaults: [5000,null,"c1"] sets next_due_at to 5000 and cursor
    // to "c1", with no last_fired_at and a fence of 0.
    for (std::size_t i = 0; i < parsed->size(); ++i)
      if (auto r = set_field(s, kFields[i], (*parsed)[i]); !r) return fail(r.error());
    return s;
  }
  if (!parsed->is_object()) return fail(core::invalid_type(core::describe_json(*parsed), "struct TriggerState"));
  for (const auto& [k, v] : parsed->items())
    if (auto r = set_field(s, k, v); !r) return fail(r.error());
  return s;
}

core::Result<std::optional<std::pair<TriggerState, std::string>>> trigger_state(Kelno& store,
                                                                                std::string_view trigger) {
  using Out = std::optional<std::pair<TriggerState, std::string>>;
  const std::string key = std::string(kPrefix) + std::string(trigger);
  KELNO_TRY(auto text, store.meta_get(key));
  if (!text) return Out{};
  auto state = parse_trigger_state(*text);
  if (!state)
    return std::unexpected(core::KelnoError::validation("unreadable trigger state for " + std::string(trigger) + ": " +
                                                        state.error().payload()));
  // The state owns its strings, so the row's text can be moved out after parsing. It must go back
  // untouched as the `expected` of the next swap.
  return Out(std::pair{std::move(*state), std::move(*text)});
}

// An empty `expected` stands for a row that does not exist yet, which is how a trigger's first
// state is stored; false tells the caller to read again.
core::Result<bool> put_trigger_state(Kelno& store, std::string_view trigger, const std::optional<std::string>& expected,
                                     const TriggerState& state) {
  return store.meta_cas(std::string(kPrefix) + std::string(trigger), expected, trigger_state_text(state));
}

core::Result<bool> release_trigger_state(Kelno& store, std::string_view trigger, const std::string& expected,
                                         const TriggerState& state, core::Grain& record) {
  const std::string key = std::string(kPrefix) + std::string(trigger);
  // Serializing comes first because it yields the hash that tells whether this record is already
  // stored.
  KELNO_TRY(auto serialized, record.serialize_dyn());
  KELNO_TRY(bool stored, has_grain(store.db(), serialized.hash));
  if (stored) return store.meta_cas(key, expected, trigger_state_text(state));
  const NextVersion added[] = {{std::nullopt, &record}};
  MetaChanges release;
  // The swap travels with the grain write instead of running before it, so a lost swap leaves no
  // record behind and a failed write leaves the claim in place. An empty result from the write
  // means the swap was lost.
  release.swapped = MetaSwap{key, expected, trigger_state_text(state)};
  KELNO_TRY(auto written, write_versions_with(store, added, release));
  return written.has_value();
}

core::Result<void> adopt_trigger_state(Kelno& store, std::string_view root, std::string_view member,
                                       const TriggerState& state) {
  return with_txn(store.db(), [&](Db&) -> core::Result<void> {
    // Only an error stops here. A false result, meaning the root already has a row, is dropped on
    // purpose: that row stays and the member's row is still removed. Root and member must be
    // different ids, or the delete would take away the very row that was kept.
    KELNO_TRY_VOID(store.meta_cas(std::string(kPrefix) + std::string(root), std::nullopt, trigger_state_text(state)));
    return store.meta_delete(std::string(kPrefix) + std::string(member));
  });
}

}  // namespace kelno::store
