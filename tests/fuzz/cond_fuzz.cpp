// Edge conditions of run plans. The input is a condition, then (after a line
// holding only "---") a JSON value to test it on. The oracle is a plain
// model of the language written out below, not the engine's parser:
//   cond    := path ("==" | "!=") scalar  |  path " exists"  |  "!"? path
//   path    := segment ("." segment)*,  segment := [A-Za-z0-9_-]+
// after trimming Unicode white space; the earlier of "==" and "!=" is the
// operator; the literal is one JSON scalar. Its evaluation: a path resolves
// through objects only; a missing path is false (and unequal); truthiness
// is false for null, false, a zero number, "", [] and {}; equality needs
// the same type and, for numbers, the same kind (1 is not 1.0). The
// engine's parse must give what the model gives, error texts included, and
// its answers on the value must be the model's, for every form of the path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json_reader.hpp"
#include "run_core/cond/cond.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"
#include "plain_text.hpp"

using namespace kelno;
using namespace kelno::run_core::cond;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;

struct Model {
  enum class Form : std::uint8_t { Eq, Ne, Exists, Truthy, NotTruthy };
  Form form = Form::Truthy;
  std::vector<std::string> path;
  std::optional<PlainNode> literal;
};

// An error the model gives: the exact text, or (for a literal the JSON
// reader refuses) the text up to the reader's own description.
struct ModelError {
  std::string text;
  bool prefix_only = false;
};

// The literal does not read alike by the two JSON parsers: a lexical corner
// this target leaves to the JSON target.
struct Undecided {};

using Parsed = std::variant<Model, ModelError, Undecided>;

std::variant<std::vector<std::string>, ModelError> model_path(std::string_view text) {
  std::vector<std::string> out;
  const ModelError bad{"path '" + std::string(text) + "' is invalid: segments are [A-Za-z0-9_-]+ joined by '.'"};
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return bad;
    for (const char c : piece) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return bad;
    }
    out.emplace_back(piece);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

Parsed with_path(Model m, std::string_view path_text) {
  auto path = model_path(path_text);
  if (auto* e = std::get_if<ModelError>(&path)) return *e;
  m.path = std::move(std::get<std::vector<std::string>>(path));
  return m;
}

Parsed model_parse(std::string_view text) {
  const std::string_view t = fuzz::plain_trim(text);
  if (t.empty()) return ModelError{"empty condition"};
  const std::size_t eq = t.find("==");
  const std::size_t ne = t.find("!=");
  if (eq != std::string_view::npos || ne != std::string_view::npos) {
    const bool is_eq = eq < ne;
    const std::size_t at = is_eq ? eq : ne;
    const std::string op = is_eq ? "==" : "!=";
    auto path = model_path(fuzz::plain_trim(t.substr(0, at)));
    if (auto* e = std::get_if<ModelError>(&path)) return *e;
    const std::string_view right = fuzz::plain_trim(t.substr(at + 2));
    if (right.empty()) return ModelError{"'" + op + "' needs a JSON literal on the right"};
    const auto literal = fuzz::plain_parse(right);
    const bool engine_reads = core::parse_json(right, core::DuplicateKeys::KeepLast).has_value();
    if (literal.has_value() != engine_reads) return Undecided{};
    if (!literal)
      return ModelError{"right side of '" + op + "' must be a JSON literal (string/number/true/false/null): ", true};
    if (literal->is(K::Array) || literal->is(K::Object)) return ModelError{"object/array literals are not in the v1 grammar"};
    Model m;
    m.form = is_eq ? Model::Form::Eq : Model::Form::Ne;
    m.path = std::move(std::get<std::vector<std::string>>(path));
    m.literal = *literal;
    return m;
  }
  if (t.size() >= 7 && t.ends_with(" exists")) {
    Model m;
    m.form = Model::Form::Exists;
    return with_path(m, fuzz::plain_trim(t.substr(0, t.size() - 7)));
  }
  Model m;
  if (t.starts_with('!')) {
    m.form = Model::Form::NotTruthy;
    return with_path(m, fuzz::plain_trim(t.substr(1)));
  }
  return with_path(m, t);
}

// The member of an object as a value tree holds it: the later of a
// repeated key.
const PlainNode* member(const PlainNode& node, std::string_view key) {
  const PlainNode* found = nullptr;
  for (const auto& [k, v] : node.members)
    if (k == key) found = &v;
  return found;
}

const PlainNode* resolve(const PlainNode& value, const std::vector<std::string>& path) {
  const PlainNode* at = &value;
  for (const auto& segment : path) {
    if (!at->is(K::Object)) return nullptr;
    at = member(*at, segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool truthy(const PlainNode& v) {
  switch (v.kind) {
    case K::Null: return false;
    case K::Bool: return v.flag;
    case K::Unsigned:
    case K::Negative:
    case K::Float: return v.as_double() != 0.0;
    case K::String: return !v.text.empty();
    case K::Array: return !v.elements.empty();
    case K::Object: return !v.members.empty();
  }
  return false;
}

bool equal_scalar(const PlainNode& v, const PlainNode& literal) {
  if (v.kind != literal.kind) return false;
  switch (v.kind) {
    case K::Null: return true;
    case K::Bool: return v.flag == literal.flag;
    case K::Unsigned: return v.u == literal.u;
    case K::Negative: return v.i == literal.i;
    case K::Float: return v.f == literal.f;
    case K::String: return v.text == literal.text;
    default: return false;
  }
}

bool model_eval(const Model& m, const PlainNode& value) {
  const PlainNode* at = resolve(value, m.path);
  switch (m.form) {
    case Model::Form::Exists: return at != nullptr;
    case Model::Form::Truthy: return at != nullptr && truthy(*at);
    case Model::Form::NotTruthy: return !(at != nullptr && truthy(*at));
    case Model::Form::Eq: return at != nullptr && equal_scalar(*at, *m.literal);
    case Model::Form::Ne: return !(at != nullptr && equal_scalar(*at, *m.literal));
  }
  return false;
}

void check_parse(const std::expected<Cond, std::string>& cond, const Parsed& expected) {
  if (const auto* e = std::get_if<ModelError>(&expected)) {
    FUZZ_CHECK(!cond.has_value());
    FUZZ_CHECK(e->prefix_only ? cond.error().starts_with(e->text) : cond.error() == e->text);
    return;
  }
  const auto& m = std::get<Model>(expected);
  FUZZ_CHECK(cond.has_value());
  if (const auto* c = std::get_if<Compare>(&*cond)) {
    FUZZ_CHECK(m.form == (c->op == CmpOp::Eq ? Model::Form::Eq : Model::Form::Ne));
    FUZZ_CHECK(c->path == m.path && fuzz::same_value(c->literal, *m.literal));
  } else if (const auto* e = std::get_if<Exists>(&*cond)) {
    FUZZ_CHECK(m.form == Model::Form::Exists && e->path == m.path);
  } else {
    const auto& t = std::get<Truthy>(*cond);
    FUZZ_CHECK(m.form == (t.negated ? Model::Form::NotTruthy : Model::Form::Truthy) && t.path == m.path);
  }
}

// Every form over the parsed path (and the parsed literal, when there is
// one), asked of the engine and of the model.
void check_eval(const Model& m, const Cond& cond, const core::Json& value, const PlainNode& plain) {
  FUZZ_CHECK(eval(cond, value) == model_eval(m, plain));
  Model other = m;
  for (const auto form : {Model::Form::Exists, Model::Form::Truthy, Model::Form::NotTruthy}) {
    other.form = form;
    const Cond asked = form == Model::Form::Exists ? Cond(Exists{m.path})
                                                   : Cond(Truthy{m.path, form == Model::Form::NotTruthy});
    FUZZ_CHECK(eval(asked, value) == model_eval(other, plain));
  }
  if (const auto* c = std::get_if<Compare>(&cond)) {
    for (const auto op : {CmpOp::Eq, CmpOp::Ne}) {
      other.form = op == CmpOp::Eq ? Model::Form::Eq : Model::Form::Ne;
      FUZZ_CHECK(eval(Compare{c->path, c->literal, op}, value) == model_eval(other, plain));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [text, value_text] = fuzz::split_once(fuzz::as_text(data, size), "\n---\n");
  const auto cond = parse(text);
  const Parsed expected = model_parse(text);
  if (std::holds_alternative<Undecided>(expected)) return 0;
  check_parse(cond, expected);
  if (!cond) return 0;

  const auto value = core::parse_json(value_text, core::DuplicateKeys::KeepLast);
  const auto plain = fuzz::plain_parse(value_text);
  if (!value || !plain) return 0;
  check_eval(std::get<Model>(expected), *cond, *value, *plain);
  return 0;
}
