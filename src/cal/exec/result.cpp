#include "cal/exec/result.hpp"

#include "cal/ast/box.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

using core::JsonTextWriter;

void write_grain(JsonTextWriter& w, const CalGrainResult& g) {
  w.begin_object();
  w.key("hash").string(g.hash);
  w.key("grain_type").string(g.grain_type);
  w.key("score").floating(g.score);
  w.key("fields").sorted(g.fields);
  if (g.score_breakdown) w.key("score_breakdown").sorted(*g.score_breakdown);
  if (g.explanation) w.key("explanation").string(*g.explanation);
  if (g.relative_time) w.key("relative_time").string(*g.relative_time);
  if (g.is_deterministic) w.key("is_deterministic").boolean(true);
  if (g.contested_by) {
    w.key("contested_by").begin_array();
    for (const auto& h : *g.contested_by) w.string(h);
    w.end_array();
  }
  w.end_object();
}

void write_values(JsonTextWriter& w, std::string_view key, const std::vector<core::Json>& values) {
  w.key(key).begin_array();
  for (const auto& v : values) w.sorted(v);
  w.end_array();
}

void write_strings(JsonTextWriter& w, std::string_view key, const std::vector<std::string>& values) {
  w.key(key).begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
}

void write_members(JsonTextWriter& w, const CalResultPayload& p) {
  std::visit(
      overloaded{
          [&](const payload::Grains& v) {
            w.key("grains").begin_array();
            for (const auto& g : v.grains) write_grain(w, g);
            w.end_array();
            w.key("total_available");
            if (v.total_available) w.unsigned_integer(*v.total_available); else w.null();
          },
          [&](const payload::Exists& v) { w.key("exists").boolean(v.exists).key("hash").string(v.hash); },
          [&](const payload::Count& v) { w.key("count").unsigned_integer(v.count); },
          [&](const payload::Unsupported& v) {
            w.key("statement").string(v.statement).key("message").string(v.message);
          },
          [&](const payload::Added& v) {
            w.key("hash").string(v.hash).key("grain_type").string(v.grain_type);
            w.key("extracted_count");
            if (v.extracted_count) w.unsigned_integer(*v.extracted_count); else w.null();
            if (!v.extraction_warnings.empty()) write_strings(w, "extraction_warnings", v.extraction_warnings);
          },
          [&](const payload::Superseded& v) {
            w.key("old_hash").string(v.old_hash).key("new_hash").string(v.new_hash);
          },
          [&](const payload::Accumulated& v) {
            w.key("old_hash").string(v.old_hash).key("new_hash").string(v.new_hash);
            w.key("deltas").begin_array();
            for (const auto& d : v.deltas) {
              w.begin_object().key("field").string(d.field);
              w.key("old_value").floating(d.old_value).key("new_value").floating(d.new_value);
              w.end_object();
            }
            w.end_array();
          },
          [&](const payload::Merged& v) {
            w.key("hash").string(v.hash).key("subject").string(v.subject);
            w.key("relation").string(v.relation).key("object").string(v.object);
          },
          [&](const payload::Remembered& v) { w.key("hash").string(v.hash); },
          [&](const payload::Forgotten& v) {
            w.key("target").string(v.target).key("count").unsigned_integer(v.count);
          },
          [&](const payload::Purged& v) { w.key("count").unsigned_integer(v.count); },
          [&](const payload::SubjectReport& v) {
            w.key("subject").string(v.subject);
            write_strings(w, "identity_names", v.identity_names);
            write_values(w, "grains", v.grains);
          },
          [&](const payload::EntityAt& v) {
            w.key("grain").sorted(v.grain).key("axis").string(v.axis).key("at_ms").integer(v.at_ms);
            if (!v.grains.empty()) write_values(w, "grains", v.grains);
          },
          [&](const payload::RunTrace& v) { w.key("run_id").string(v.run_id).key("trace").sorted(v.trace); },
          [&](const payload::RunsTouching& v) { w.key("hash").string(v.hash); write_values(w, "runs", v.runs); },
          [&](const payload::DerivedFrom& v) { w.key("hash").string(v.hash); write_values(w, "grains", v.grains); },
          [&](const payload::Forks& v) { write_values(w, "forks", v.forks); },
          [&](const payload::RelatedEntities& v) {
            w.key("start").string(v.start);
            write_values(w, "entities", v.entities);
          },
          [&](const payload::NoveltyMatches& v) { write_values(w, "matches", v.matches); },
      },
      p);
}

}  // namespace

std::string grain_result_json(const CalGrainResult& grain) {
  std::string out;
  JsonTextWriter w(out);
  write_grain(w, grain);
  return out;
}

std::string payload_json(const CalResultPayload& payload) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object().key("type").string(payload_tag(payload));
  write_members(w, payload);
  w.end_object();
  return out;
}

std::uint64_t result_count(const CalResultPayload& payload) {
  return std::visit(
      overloaded{
          [](const payload::Grains& v) -> std::uint64_t { return v.grains.size(); },
          [](const payload::Forks& v) -> std::uint64_t { return v.forks.size(); },
          [](const payload::NoveltyMatches& v) -> std::uint64_t { return v.matches.size(); },
          [](const payload::RunsTouching& v) -> std::uint64_t { return v.runs.size(); },
          [](const payload::DerivedFrom& v) -> std::uint64_t { return v.grains.size(); },
          [](const payload::RelatedEntities& v) -> std::uint64_t { return v.entities.size(); },
          [](const payload::SubjectReport& v) -> std::uint64_t { return v.grains.size(); },
          [](const payload::EntityAt& v) -> std::uint64_t { return v.grain.is_null() ? 0 : 1; },
          [](const payload::Purged& v) -> std::uint64_t { return v.count; },
          [](const payload::Unsupported&) -> std::uint64_t { return 0; },
          [](const auto&) -> std::uint64_t { return 1; },
      },
      payload);
}

std::vector<CalGrainResult> extract_grains(CalResultPayload payload) {
  if (auto* g = std::get_if<payload::Grains>(&payload)) return std::move(g->grains);
  return {};
}

std::string CalExecResult::payload_json() const {
  std::string out = cal::payload_json(payload);
  // Both extra keys go after the payload's own members.
  std::string extra;
  JsonTextWriter w(extra);
  w.begin_object();
  if (anonymized) w.key("anonymized").sorted(*anonymized);
  if (!warnings.empty()) write_strings(w, "warnings", warnings);
  w.end_object();
  if (extra.size() > 2) {
    out.pop_back();
    out += ',';
    out.append(extra, 1, std::string::npos);
  }
  return out;
}

}  // namespace kelno::cal
