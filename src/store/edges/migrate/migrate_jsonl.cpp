// The neutral JSON-lines importer: a line with string subject, relation and
// object is a fact; otherwise a line with a non-blank text (content, else
// text, else memory) is an event; anything else is skipped with a note.
#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "store/edges/migrate/export_lines.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/edges/version_key.hpp"

namespace kelno::store {
namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// created_at, tags, user_id and the source type every imported grain gets.
void stamp_common(core::GrainCommon& c, const nlohmann::json& line, std::string_view ns) {
  c.namespace_ = std::string(ns);
  c.source_type = "import";
  if (const auto* t = member(line, "created_at")) c.created_at = import_time(*t);
  if (const auto* tags = member(line, "tags"); tags != nullptr && tags->is_array())
    for (const auto& e : *tags)
      if (e.is_string()) c.structural_tags.push_back(e.get<std::string>());
  c.user_id = text_at(line, "user_id");
}

}  // namespace

core::Result<MigrateReport> migrate_jsonl(Kelno& store, std::string_view ns, std::string_view text) {
  MigrateReport report;
  DedupBatch adds(store, report);
  for (const auto& [number, line] : export_lines(text)) {
    auto doc = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!doc) {
      ++report.skipped;
      report.note("line " + std::to_string(number) + ": not valid JSON");
      continue;
    }
    std::optional<std::string> body;
    if (doc->is_object()) {
      body = text_at(*doc, "content");
      if (!body) body = text_at(*doc, "text");
      if (!body) body = text_at(*doc, "memory");
    }
    auto subject = doc->is_object() ? text_at(*doc, "subject") : std::nullopt;
    auto relation = doc->is_object() ? text_at(*doc, "relation") : std::nullopt;
    auto object = doc->is_object() ? text_at(*doc, "object") : std::nullopt;
    if (subject && relation && object) {
      core::Fact f(*subject, *relation, *object);
      stamp_common(f.common(), *doc, ns);
      if (const auto* c = member(*doc, "confidence"); c != nullptr && c->is_number()) f.common().confidence = c->get<double>();
      if (body) {
        f.common().context = nlohmann::json{{"content", *body}};
        f.common().embedding_text = clip_et(*subject + " " + *relation + " " + *object + " " + *body);
      }
      if (auto et = text_at(*doc, "embedding_text")) f.common().embedding_text = clip_et(*et);
      KELNO_TRY_VOID(adds.add(std::make_unique<core::Fact>(std::move(f))));
    } else if (body && !core::is_blank(*body)) {
      core::Event e(*body);
      stamp_common(e.common(), *doc, ns);
      e.session_id = text_at(*doc, "session_id");
      if (auto et = text_at(*doc, "embedding_text")) e.common().embedding_text = clip_et(*et);
      KELNO_TRY_VOID(adds.add(std::make_unique<core::Event>(std::move(e))));
    } else {
      ++report.skipped;
      report.note("line " + std::to_string(number) + ": needs subject+relation+object or content");
    }
  }
  KELNO_TRY_VOID(adds.flush());
  return report;
}

}  // namespace kelno::store
