/*
 * Converts the loop's whole saved state to and from one JSON object, and computes the cooldown of
 * a struck key. Small named readers, most of them built on read_map, are plugged into field
 * tables, and the tables for the nested records feed the one for LoopPersisted. On the way out,
 * map_json and the to_json methods mirror those tables, leaving out some unset or empty members
 * that the reader accepts as missing. Reading errors stay JsonError up to from_value, which turns
 * them into LoopError. An op cursor that does not read is the exception: it becomes unset.
 */
#include "loop/records/loop_persisted.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::loop {
namespace {

// A stored map: an object whose later repeated key wins.
template <auto Reader>
auto read_map(const BufferedJson& value) -> JsonResult<std::map<std::string, typename decltype(Reader(value))::value_type>> {
  using V = typename decltype(Reader(value))::value_type;
  auto members = core::expect_object(value);
  if (!members) return std::unexpected(std::move(members).error());
  std::map<std::string, V> out;
  for (const auto& [key, member] : **members) {
    auto r = Reader(member);
    // The first member that does not read refuses the whole map with its own error, and the
    // entries gathered so far are dropped.
    if (!r) return std::unexpected(std::move(r).error());
    out.insert_or_assign(key, std::move(*r));
  }
  return out;
}

// Starts from an explicit object, so an empty map is written as {} and not as null. The write
// callback turns one value into Json.
template <class V, class Write>
Json map_json(const std::map<std::string, V>& map, Write write) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = write(value);
  return out;
}

JsonResult<std::optional<bool>> read_opt_bool(const BufferedJson& value) {
  return rec::read_optional<rec::read_bool>(value);
}

// The kept op cursor is a place to resume from, checked against the op log
// before it is used; one that does not read is dropped, never a reason to
// refuse the whole state.
JsonResult<std::optional<OpCursor>> read_op_cursor(const BufferedJson& value) {
  static constexpr std::array fields = {
      rec::field<&OpCursor::op_seq, rec::read_i64>("op_seq"),
      rec::field<&OpCursor::hash, rec::read_string>("hash"),
  };
  auto cursor = rec::read_struct(value, "OpCursor", fields);
  // The error is swallowed here on purpose of the rule above, so the caller sees success with no
  // value and the fields beside the cursor are still read.
  if (!cursor) return std::optional<OpCursor>{};
  return std::optional<OpCursor>{std::move(*cursor)};
}

Json op_cursor_json(const OpCursor& cursor) { return Json{{"hash", cursor.hash}, {"op_seq", cursor.op_seq}}; }

JsonResult<LoopState> read_loop_state(const BufferedJson& value) {
  static constexpr auto opt_i64 = rec::read_optional<rec::read_i64>;
  static constexpr std::array fields = {
      rec::field<&LoopState::last_run_ms, opt_i64>("last_run_ms", rec::Missing::Optional),
      rec::field<&LoopState::watermark_ms, opt_i64>("watermark_ms", rec::Missing::Optional),
      rec::field<&LoopState::watermark_op, read_op_cursor>("watermark_op", rec::Missing::Optional),
  };
  return rec::read_struct(value, "LoopState", fields);
}

Json loop_state_json(const LoopState& s) {
  // With nothing set this stays an empty object, which is the "state":{} of a fresh state.
  Json out = Json::object();
  if (s.last_run_ms) out["last_run_ms"] = *s.last_run_ms;
  if (s.watermark_ms) out["watermark_ms"] = *s.watermark_ms;
  if (s.watermark_op) out["watermark_op"] = op_cursor_json(*s.watermark_op);
  return out;
}

// Stored configuration goes through read_map, so a repeated analyzer id takes its last entry. The
// public analyzer_config_map_from_json uses rec::read_text_map instead and refuses the repeat.
// Swapping one for the other changes which input is accepted.
JsonResult<AnalyzerConfigMap> read_config(const BufferedJson& value) { return read_map<AnalyzerConfig::from_json>(value); }
JsonResult<std::map<std::string, RecStatus>> read_statuses(const BufferedJson& value) {
  return read_map<read_rec_status>(value);
}
JsonResult<std::map<std::string, std::string>> read_texts(const BufferedJson& value) {
  return read_map<rec::read_string>(value);
}
JsonResult<std::map<std::string, std::int64_t>> read_i64_map(const BufferedJson& value) {
  return read_map<rec::read_i64>(value);
}
JsonResult<std::map<std::string, std::uint32_t>> read_u32_map(const BufferedJson& value) {
  return read_map<rec::read_u32>(value);
}
JsonResult<std::map<std::string, AppliedRecord>> read_applied(const BufferedJson& value) {
  return read_map<AppliedRecord::from_json>(value);
}
JsonResult<std::map<std::string, std::vector<Checkpoint>>> read_measured(const BufferedJson& value) {
  return read_map<read_checkpoints>(value);
}

// Puts every decoding failure under the Internal kind with a fixed prefix, keeping the reader's
// own message after it.
LoopError decode_error(const JsonError& e) {
  return {LoopErrorKind::Internal, "decode loop state: " + e.to_string()};
}

}  // namespace

// --- AnalyzerConfig ------------------------------------------------------------

JsonResult<AnalyzerConfig> AnalyzerConfig::from_json(const BufferedJson& value) {
  using A = AnalyzerConfig;
  using rec::Missing;
  static constexpr std::array fields = {
      rec::field<&A::enabled, read_opt_bool>("enabled", Missing::Optional),
      rec::field<&A::params, read_object>("params", Missing::Default),
      rec::field<&A::severity_floor, read_opt_severity>("severity_floor", Missing::Optional),
      rec::field<&A::namespaces, read_strings>("namespaces", Missing::Default),
  };
  return rec::read_struct(value, "AnalyzerConfig", fields);
}

Json AnalyzerConfig::to_json() const {
  Json out = Json::object();
  if (enabled) out["enabled"] = *enabled;
  out["params"] = params;
  if (severity_floor) out["severity_floor"] = std::string(name(*severity_floor));
  if (!namespaces.empty()) out["namespaces"] = namespaces;
  return out;
}

// The order of the assignments is the order of the output here, since the ordered tree keeps keys
// as they were inserted. In to_json the order of the statements has no effect on the result.
OrderedJson AnalyzerConfig::to_ordered_json() const {
  OrderedJson out = OrderedJson::object();
  if (enabled) out["enabled"] = *enabled;
  // Parameter names in byte order, as everywhere else.
  out["params"] = OrderedJson(params);
  if (severity_floor) out["severity_floor"] = std::string(name(*severity_floor));
  if (!namespaces.empty()) out["namespaces"] = namespaces;
  return out;
}

JsonResult<AnalyzerConfigMap> analyzer_config_map_from_json(const BufferedJson& value) {
  return rec::read_text_map<AnalyzerConfig::from_json>(value);
}

JsonResult<AnalyzerConfigMap> analyzer_config_map_from_text(std::string_view text) {
  core::JsonCursor cursor(text);
  auto value = cursor.read_buffered();
  if (!value) return std::unexpected(std::move(value).error());
  auto map = analyzer_config_map_from_json(*value);
  // Reading the map works on the buffered value, which is why its error gets its place in the text
  // from the cursor. This happens before finish, so when an entry is bad and surplus text follows
  // as well, the entry's error is the one returned.
  if (!map) return std::unexpected(cursor.locate(std::move(map).error()));
  // A value that reads well is not enough: finish has to succeed too, or the map is discarded.
  auto end = cursor.finish();
  if (!end) return std::unexpected(std::move(end).error());
  return map;
}

// --- AppliedRecord -----------------------------------------------------------

JsonResult<AppliedRecord> AppliedRecord::from_json(const BufferedJson& value) {
  using A = AppliedRecord;
  using rec::Missing;
  static constexpr auto opt_text = rec::read_optional<rec::read_string>;
  // The first three entries are required and the other five may be missing. A record with only
  // applied_at_ms, target_ref and rollbackable therefore reads, with no created hashes, no
  // inverse, no metric, no cursor and running false.
  static constexpr std::array fields = {
      rec::field<&A::applied_at_ms, rec::read_i64>("applied_at_ms"),
      rec::field<&A::target_ref, rec::read_string>("target_ref"),
      rec::field<&A::rollbackable, rec::read_bool>("rollbackable"),
      rec::field<&A::created_hashes, read_strings>("created_hashes", Missing::Default),
      rec::field<&A::inverse_cal, opt_text>("inverse_cal", Missing::Optional),
      rec::field<&A::metric, read_opt_metric>("metric", Missing::Optional),
      rec::field<&A::applied_at_op, read_op_cursor>("applied_at_op", Missing::Optional),
      rec::field<&A::running, rec::read_bool>("running", Missing::Default),
  };
  return rec::read_struct(value, "AppliedRecord", fields);
}

Json AppliedRecord::to_json() const {
  Json out = Json::object();
  out["applied_at_ms"] = applied_at_ms;
  out["target_ref"] = target_ref;
  out["rollbackable"] = rollbackable;
  out["created_hashes"] = created_hashes;
  if (inverse_cal) out["inverse_cal"] = *inverse_cal;
  if (metric) out["metric"] = metric->to_json();
  if (applied_at_op) out["applied_at_op"] = op_cursor_json(*applied_at_op);
  // A missing key reads back as false, so leaving it out loses nothing.
  if (running) out["running"] = true;
  return out;
}

// --- LoopPersisted -----------------------------------------------------------

JsonResult<LoopPersisted> LoopPersisted::read(const BufferedJson& value) {
  using L = LoopPersisted;
  using rec::Missing;
  // Each entry may be missing, so even an object with none of these keys reads. The order of the
  // entries matters for the positional array form, where a value is known only by its place:
  // moving an entry or inserting one in the middle would shift the meaning of stored arrays.
  static constexpr std::array fields = {
      rec::field<&L::schema_version, rec::read_u32>("schema_version", Missing::Default),
      rec::field<&L::config, read_config>("config", Missing::Default),
      rec::field<&L::state, read_loop_state>("state", Missing::Default),
      rec::field<&L::status_index, read_statuses>("status_index", Missing::Default),
      rec::field<&L::audit_heads, read_texts>("audit_heads", Missing::Default),
      rec::field<&L::creators, read_texts>("creators", Missing::Default),
      rec::field<&L::co_creators, read_texts>("co_creators", Missing::Default),
      rec::field<&L::cooldowns, read_i64_map>("cooldowns", Missing::Default),
      rec::field<&L::cooldown_strikes, read_u32_map>("cooldown_strikes", Missing::Default),
      rec::field<&L::applied, read_applied>("applied", Missing::Default),
      rec::field<&L::measured, read_measured>("measured", Missing::Default),
      rec::field<&L::outcomes, outcome_map_from_json>("outcomes", Missing::Default),
  };
  return rec::read_struct(value, "LoopPersisted", fields);
}

LoopResult<LoopPersisted> LoopPersisted::from_value(const BufferedJson& value) {
  // Null is caught before the reader, which expects an object or an array and would otherwise turn
  // an empty store into a decoding error.
  if (value.is_null()) return LoopPersisted{};
  auto r = read(value);
  if (!r) return std::unexpected(decode_error(r.error()));
  return std::move(*r);
}

LoopResult<LoopPersisted> LoopPersisted::from_value(const Json& value) {
  // Answers null at once and spares the conversion; any other value is buffered and handed to the
  // overload above, so both give the same results and errors.
  if (value.is_null()) return LoopPersisted{};
  return from_value(BufferedJson::from_json(value));
}

LoopResult<Json> LoopPersisted::to_value() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["config"] = map_json(config, [](const AnalyzerConfig& c) { return c.to_json(); });
  out["state"] = loop_state_json(state);
  out["status_index"] = map_json(status_index, [](RecStatus s) { return Json(std::string(name(s))); });
  out["audit_heads"] = map_json(audit_heads, [](const std::string& s) { return Json(s); });
  out["creators"] = map_json(creators, [](const std::string& s) { return Json(s); });
  // Written only when there is something to store, unlike creators, which appears even as {}. The
  // table in read accepts the missing key.
  if (!co_creators.empty()) out["co_creators"] = map_json(co_creators, [](const std::string& s) { return Json(s); });
  out["cooldowns"] = map_json(cooldowns, [](std::int64_t v) { return Json(v); });
  if (!cooldown_strikes.empty())
    out["cooldown_strikes"] = map_json(cooldown_strikes, [](std::uint32_t v) { return Json(v); });
  out["applied"] = map_json(applied, [](const AppliedRecord& a) { return a.to_json(); });
  out["measured"] = map_json(measured, [](const std::vector<Checkpoint>& list) { return checkpoints_json(list); });
  out["outcomes"] = outcome_map_json(outcomes);
  return out;
}

// Each strike doubles the wait until the cap. A key's first strike cools it for 7 days, the next
// ones for 14, 28 and 56; the fifth would give 112 days and is cut to 90, as is each one after it.
std::int64_t strike_cooldown(LoopPersisted& state, const std::string& dedup_key, std::int64_t now_ms) {
  constexpr std::int64_t kWeek = 604800000;
  constexpr std::int64_t kCap = 7776000000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A key never struck is inserted here with 0. The reference stays valid while the other map is
  // changed below, and the increment at the end writes through it.
  auto& strikes = state.cooldown_strikes[dedup_key];
  // The span depends on the count before this strike, so the first shift is by 0 and gives the
  // plain 7 days.
  const std::uint32_t before = strikes;
  // 7 days << 31 still fits 64 bits, so the cap is taken after the shift.
  const std::int64_t span = std::min(kWeek << std::min<std::uint32_t>(before, 31), kCap);
  // The comparison subtracts from the maximum because now_ms + span could overflow, which is
  // undefined for signed integers. With now_ms at kMax - 10, the result is kMax.
  const std::int64_t until = now_ms > kMax - span ? kMax : now_ms + span;
  // Replaces an earlier end and does not add to it: the new span runs from now_ms.
  state.cooldowns[dedup_key] = until;
  // Holding at the maximum keeps the cap in force; wrapping to 0 would drop the next cooldown back
  // to 7 days.
  if (strikes != std::numeric_limits<std::uint32_t>::max()) ++strikes;
  return until;
}

}  // namespace kelno::loop
