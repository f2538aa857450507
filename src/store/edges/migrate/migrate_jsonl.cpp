// The neutral JSON-lines importer: a line with string subject, relation and
// object is a fact; otherwise a line with a non-blank text (content, else
// text, else memory) is an event; anything else is skipped with a note.
#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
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

// The import stamp with the line's created_at, and its tags and user_id.
void stamp_common(core::GrainCommon& c, const nlohmann::json& line, std::string_view ns) {
  stamp_import(c, ns, time_at(line, "created_at"));
  if (const auto* tags = member(line, "tags"); tags != nullptr && tags->is_array())
    for (const auto& e : *tags)
      if (e.is_string()) c.structural_tags.push_back(e.get<std::string>());
  c.user_id = text_at(line, "user_id");
}

core::Result<void> import_line(const ImportLine& line, std::string_view ns) {
  const nlohmann::json& doc = line.value;
  auto body = first_text_at(doc, {"content", "text", "memory"});
  auto subject = text_at(doc, "subject");
  auto relation = text_at(doc, "relation");
  auto object = text_at(doc, "object");
  if (subject && relation && object) {
    core::Fact f(*subject, *relation, *object);
    stamp_common(f.common(), doc, ns);
    if (const auto* c = member(doc, "confidence"); c != nullptr && c->is_number()) f.common().confidence = c->get<double>();
    if (body) {
      f.common().context = nlohmann::json{{"content", *body}};
      f.common().embedding_text = clip_et(*subject + " " + *relation + " " + *object + " " + *body);
    }
    if (auto et = text_at(doc, "embedding_text")) f.common().embedding_text = clip_et(*et);
    return line.adds.add(std::make_unique<core::Fact>(std::move(f)));
  }
  if (body && !core::is_blank(*body)) {
    core::Event e(*body);
    stamp_common(e.common(), doc, ns);
    e.session_id = text_at(doc, "session_id");
    if (auto et = text_at(doc, "embedding_text")) e.common().embedding_text = clip_et(*et);
    return line.adds.add(std::make_unique<core::Event>(std::move(e)));
  }
  line.skip("needs subject+relation+object or content");
  return {};
}

}  // namespace

core::Result<MigrateReport> migrate_jsonl(Kelno& store, std::string_view ns, std::string_view text) {
  return import_json_lines(store, text, [ns](const ImportLine& line) { return import_line(line, ns); });
}

}  // namespace kelno::store
