// Running, checking and inverting proposal CAL.
//
// A proposal runs whole or not at all: every line is checked before the
// first one runs, and when a line fails while running, the grains earlier
// lines created are taken back newest first, as a rollback takes them back.
// An executed FORGET stays (proposals holding one are not rollbackable).
#include <algorithm>
#include <variant>

#include "cal/ast/value.hpp"
#include "cal/classify.hpp"
#include "cal/exec/executor.hpp"
#include "cal/parser/parser.hpp"
#include "cal/payload/result_payload.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/record/grain_record.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/proposal_cal.hpp"

namespace kelno::loop_adapter {

std::string_view skip_white(std::string_view text);

namespace {

constexpr std::string_view kForgetNote = "kelno-loop apply";
constexpr std::string_view kUndoNote = "undo of a failed kelno-loop apply";

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

LoopError cal_unsupported(std::string detail) { return LoopError(LoopErrorKind::CalUnsupported, std::move(detail)); }

std::string destructive_text(std::string_view line) {
  return "destructive CAL beyond FORGET <hash> is not executable through the loop substrate: " + std::string(line);
}

// One line, checked and read, ready to run.
struct ForgetLine {
  core::Hash target;
};
struct SupersedeLine {
  core::Hash target;
  TypeAndJson grain;
};
struct AddLine {
  TypeAndJson grain;
};
struct StatementLine {
  std::string text;
  bool writes = false;  // rated above read: its hashes are created grains
};
using CheckedLine = std::variant<ForgetLine, SupersedeLine, AddLine, StatementLine>;

// The loop's ADD and SUPERSEDE lines hold a whole grain, so they may be as
// long as the recommendation record that carries them; every other line
// keeps CAL's own bound.
LoopResult<cal::CalQuery> parse_statement(std::string_view line) {
  const std::string keyword = upper_ascii(split_keyword(line).first);
  const bool own_write = keyword == "ADD" || keyword == "SUPERSEDE";
  auto query = cal::parse_with_params(line, own_write ? core::kMaxRecordBytes : cal::kMaxQueryBytes);
  if (!query) return std::unexpected(cal_unsupported(query.error().to_string()));
  if (cal::classify(query->statement) == cal::StatementClass::Destructive) {
    return std::unexpected(cal_unsupported(destructive_text(line)));
  }
  return std::move(*query);
}

TypeAndJson type_and_json(cal::GrainTypeSingular grain_type, const std::string& body) {
  auto fields = core::parse_json(body);  // read once already, as one object
  return TypeAndJson{std::string(cal::as_str(grain_type)), fields ? std::move(*fields) : core::Json::object()};
}

// Every line but FORGET goes through the CAL parser. The JSON-object forms
// of ADD and SUPERSEDE (the loop's own lines) then go straight to the
// facade's writes: the grain whole, as the proposal names it.
LoopResult<CheckedLine> check_line(std::string_view line) {
  auto [keyword_raw, rest] = split_keyword(line);
  if (upper_ascii(keyword_raw) == "FORGET") {
    auto hash = core::Hash::from_hex(core::trim_white_space(rest));
    if (!hash) return std::unexpected(we(hash.error()));
    return CheckedLine{ForgetLine{*hash}};
  }
  auto query = parse_statement(line);
  if (!query) return std::unexpected(query.error());
  const auto& node = query->statement.node;
  if (const auto* add = std::get_if<cal::AddStmt>(&node); add != nullptr && add->body) {
    return CheckedLine{AddLine{type_and_json(add->grain_type, *add->body)}};
  }
  if (const auto* sup = std::get_if<cal::SupersedeStmt>(&node); sup != nullptr && sup->body && sup->grain_type) {
    auto hash = core::Hash::from_hex(sup->hash);
    if (!hash) return std::unexpected(we(hash.error()));
    return CheckedLine{SupersedeLine{*hash, type_and_json(*sup->grain_type, *sup->body)}};
  }
  return CheckedLine{StatementLine{std::string(line), cal::classify(query->statement) != cal::StatementClass::Read}};
}

std::string cal_literal(const cal::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cal::StringValue>) {
          return cal_string(v.value);
        } else if constexpr (std::is_same_v<T, cal::ArrayValue>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.values.size(); ++i) {
            if (i) out += ", ";
            out += cal_literal(v.values[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, cal::HashValue>) {
          return "sha256:" + v.value;
        } else {
          return cal::print_value(cal::Value{v});
        }
      },
      value.node);
}

// The line's definition kind and name, when it defines a query or template.
struct DefinitionName {
  bool query = false;
  std::string name;
};
std::optional<DefinitionName> definition_name(std::string_view line) {
  line = skip_white(line);
  const std::string upper = upper_ascii(line.substr(0, std::min<std::size_t>(line.size(), 15)));
  DefinitionName out;
  std::string_view part;
  if (upper.starts_with("DEFINE QUERY")) {
    out.query = true;
    part = line.substr(12);
  } else if (upper.starts_with("DEFINE TEMPLATE")) {
    part = line.substr(15);
  } else {
    return std::nullopt;
  }
  part = skip_white(part);
  while (!part.empty() && part.front() == '"') part.remove_prefix(1);
  const auto end = part.find_first_of(" \t\"(");
  out.name = std::string(core::trim_white_space(part.substr(0, end)));
  if (out.name.empty()) return std::nullopt;
  return out;
}

// The template's body as one line of CAL, when it can be written as one.
std::optional<std::string> template_body(const std::string& source) {
  if (source.find("{{#each") != std::string::npos) return " AS " + cal_string(source);
  auto parsed = cal::parse_with_params("DEFINE TEMPLATE \"x\" " + source);
  if (!parsed) return std::nullopt;
  const auto* stmt = std::get_if<cal::DefineTemplateStmt>(&parsed->statement.node);
  if (stmt == nullptr || !stmt->sections || stmt->source != source) return std::nullopt;
  const cal::TemplateSectionSources& s = *stmt->sections;
  if (s.element && !s.header && !s.element_summary && !s.element_omit && !s.source_break && !s.footer) {
    return " AS " + cal_string(*s.element);
  }
  // Several sections: blocks on one line keep their text exactly only when
  // it holds no line break.
  std::string out;
  auto add = [&out](std::string_view keyword, const std::optional<std::string>& text) {
    if (!text) return true;
    if (text->find('\n') != std::string::npos) return false;
    out += " ";
    out += keyword;
    out += " {";
    out += *text;
    out += "}";
    return true;
  };
  if (!add("HEADER", s.header) || !add("ELEMENT", s.element) || !add("ELEMENT_SUMMARY", s.element_summary) ||
      !add("ELEMENT_OMIT", s.element_omit) || !add("SOURCE_BREAK", s.source_break) || !add("FOOTER", s.footer)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Skips leading Unicode white space.
std::string_view skip_white(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::is_white_space(core::decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::pair<std::string_view, std::string_view> split_keyword(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    if (core::is_white_space(core::decode_utf8(line, next))) return {line.substr(0, pos), skip_white(line.substr(next))};
    pos = next;
  }
  return {line, std::string_view()};
}

void collect_hashes(const core::Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) collect_hashes(item, out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((it.key() == "hash" || it.key() == "new_hash") && it->is_string()) {
        out.push_back(it->get<std::string>());
      } else {
        collect_hashes(*it, out);
      }
    }
  }
}

std::vector<std::string_view> proposal_lines(std::string_view cal) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= cal.size()) {
    const auto end = cal.find('\n', start);
    std::string_view line = cal.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = core::trim_white_space(line);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string cal_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

LoopResult<void> BorrowedSubstrate::validate_cal(std::string_view cal) const {
  for (std::string_view line : proposal_lines(cal)) {
    auto [keyword_raw, rest] = split_keyword(line);
    if (upper_ascii(keyword_raw) == "FORGET") {
      if (!core::Hash::from_hex(core::trim_white_space(rest))) {
        return std::unexpected(cal_unsupported("loop FORGET takes a single grain hash: " + std::string(line)));
      }
      continue;
    }
    if (auto q = parse_statement(line); !q) return std::unexpected(q.error());
  }
  return {};
}

LoopResult<std::vector<core::Json>> BorrowedSubstrate::execute_cal(std::string_view cal) const {
  return run_proposal(cal, nullptr);
}

LoopResult<std::vector<core::Json>> BorrowedSubstrate::execute_proposal(std::string_view cal,
                                                                        const loop::ProposalRun& run) const {
  return run_proposal(cal, &run);
}

// Run for an apply (`run` set), a line run a second time finds the first
// run's work: an ADD builds the same grain (its creation time, when it
// names none, is the apply's start) and the store answers it stored; a
// SUPERSEDE finds its target superseded by this very version, which the
// store answers as done; a FORGET of a resumed apply finds nothing stored
// under the address; a definition is written again as it is. Any other
// statement that writes cannot be told done from not done, so a resumed
// apply holding one is refused before anything runs.
LoopResult<std::vector<core::Json>> BorrowedSubstrate::run_proposal(std::string_view cal,
                                                                    const loop::ProposalRun* run) const {
  const bool resumed = run != nullptr && run->resumed;
  std::vector<CheckedLine> checked;
  for (std::string_view line : proposal_lines(cal)) {
    auto one = check_line(line);
    if (!one) return std::unexpected(one.error());
    const auto* st = std::get_if<StatementLine>(&*one);
    if (resumed && st != nullptr && st->writes && !loop::is_definition_statement(line)) {
      return std::unexpected(LoopError(
          LoopErrorKind::IllegalTransition,
          "approved -> applied: this apply was cut short while its proposal ran, and its line " +
              core::quote_debug(line) +
              " cannot be told done from not done; see whether its change is in the memory and make the rest by hand"));
    }
    if (auto* add = std::get_if<AddLine>(&*one); add != nullptr && run != nullptr && add->grain.fields.is_object() &&
                                                 !add->grain.fields.contains("created_at")) {
      add->grain.fields["created_at"] = run->created_at_ms;
    }
    checked.push_back(std::move(*one));
  }

  std::vector<std::string> created;
  auto undo = [&](LoopError error) -> LoopResult<std::vector<core::Json>> {
    // Best effort: the first failure is what the caller needs to see.
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)retract_op(*it, kUndoNote);
    return std::unexpected(std::move(error));
  };

  for (const CheckedLine& line : checked) {
    if (const auto* f = std::get_if<ForgetLine>(&line)) {
      auto r = facade_.cal_delete(f->target, kForgetNote);
      if (!r && !(resumed && r.error().kind() == core::ErrorKind::NotFound)) return undo(we(r.error()));
    } else if (const auto* s = std::get_if<SupersedeLine>(&line)) {
      auto r = facade_.cal_supersede(s->target, s->grain.grain_type, s->grain.fields);
      if (!r) return undo(we(r.error()));
      created.push_back(r->to_hex());
    } else if (const auto* a = std::get_if<AddLine>(&line)) {
      auto r = facade_.cal_add(a->grain.grain_type, a->grain.fields);
      if (!r) return undo(we(r.error()));
      created.push_back(r->to_hex());
    } else {
      const auto& st = std::get<StatementLine>(line);
      // A fresh executor per line: nothing carries from one line to the next.
      cal::CalExecutor executor{cal::CalExecutorConfig{}};
      auto r = executor.execute(st.text, facade_);
      if (!r) return undo(cal_unsupported(r.error().to_string()));
      if (st.writes) collect_hashes(cal::shaping::to_json_value(r->payload), created);
    }
  }
  std::vector<core::Json> out;
  out.reserve(created.size());
  for (auto& h : created) out.push_back(core::Json{{"hash", std::move(h)}});
  return out;
}

std::optional<std::string> BorrowedSubstrate::definition_inverse(std::string_view line) const {
  auto def = definition_name(line);
  if (!def) return std::nullopt;
  if (def->query) {
    auto q = facade_.get_query(def->name);
    if (!q) return "DROP QUERY " + cal_string(def->name);
    if (q->builtin) return std::nullopt;
    // The executor splits proposals at line breaks.
    if (q->body.find('\n') != std::string::npos) return std::nullopt;
    std::string out = "DEFINE QUERY " + cal_string(def->name);
    if (!q->params.empty()) {
      out += "(";
      for (std::size_t i = 0; i < q->params.size(); ++i) {
        if (i) out += ", ";
        out += "$" + q->params[i].name;
        if (q->params[i].default_value) out += " = " + cal_literal(*q->params[i].default_value);
      }
      out += ")";
    }
    if (q->description) out += " DESCRIPTION " + cal_string(*q->description);
    return out + " AS { " + q->body + " }";
  }
  auto t = facade_.get_template(def->name);
  if (!t) return "DROP TEMPLATE " + cal_string(def->name);
  if (t->builtin) return std::nullopt;
  auto body = template_body(t->source);
  if (!body) return std::nullopt;
  std::string out = "DEFINE TEMPLATE " + cal_string(def->name);
  if (t->description) out += " DESCRIPTION " + cal_string(*t->description);
  if (t->parent) out += " EXTENDS " + cal_string(*t->parent);
  if (!t->grain_types.empty()) {
    out += " FOR ";
    for (std::size_t i = 0; i < t->grain_types.size(); ++i) {
      if (i) out += ", ";
      out += t->grain_types[i];
    }
  }
  return out + *body;
}

}  // namespace kelno::loop_adapter
