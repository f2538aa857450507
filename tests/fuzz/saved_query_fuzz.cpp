// A saved query as its meta row stores it. The oracle is a plain reading of
// the row written out below over the JSON library's parse: an object (only)
// whose "body" (required) and "description" are strings, "params" a list of
// parameters ({"name": string, "default": value or null}, other keys
// skipped, name required; or the pair [name, default]), and "last_run_at"
// and "updated_at" null or a non-negative integer; other keys are skipped, a
// named key given twice is refused. A default value's own reading is the
// CAL value reader's, asked here of the parsed value (the row reader reads
// it in place from the text, another reader). The row must read to exactly
// the plain reading, and its written form must read back to the same row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/ast_json.hpp"
#include "cal/ast/ast_read.hpp"
#include "cal/present/query_registry.hpp"
#include "core/json/json_reader.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"

using namespace kelno;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;

struct Param {
  std::string name;
  std::optional<std::string> default_text;  // the value as the value writer writes it
};

struct Row {
  std::string body;
  std::string description;
  std::vector<Param> params;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
};

// The default's reading by the value reader on the parsed value: written
// text, none for null, or a refusal.
// A default holding a key twice is read in place by rules of its own (the
// value reader's matter): such a row is left undecided.
bool undecided = false;

std::optional<std::optional<std::string>> default_of(const PlainNode& n) {
  if (fuzz::repeats_a_key(n)) undecided = true;
  const auto value = cal::optional_value_from_json(n.to_json());
  if (!value) return std::nullopt;
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(cal::to_json_text(**value));
}

std::optional<Param> plain_param(const PlainNode& n) {
  Param p;
  if (n.is(K::Array)) {
    if (n.elements.size() != 2 || !n.elements[0].is(K::String)) return std::nullopt;
    p.name = n.elements[0].text;
    auto d = default_of(n.elements[1]);
    if (!d) return std::nullopt;
    p.default_text = std::move(*d);
    return p;
  }
  if (!n.is(K::Object)) return std::nullopt;
  bool named = false;
  bool defaulted = false;
  for (const auto& [key, value] : n.members) {
    if (key == "name") {
      if (named || !value.is(K::String)) return std::nullopt;
      named = true;
      p.name = value.text;
    } else if (key == "default") {
      if (defaulted) return std::nullopt;
      defaulted = true;
      auto d = default_of(value);
      if (!d) return std::nullopt;
      p.default_text = std::move(*d);
    }
  }
  if (!named) return std::nullopt;
  return p;
}

bool stamp(const PlainNode& n, std::optional<std::uint64_t>& out) {
  if (n.is(K::Null)) return true;
  if (!n.is(K::Unsigned)) return false;
  out = n.u;
  return true;
}

std::optional<Row> plain_row(const PlainNode& n) {
  if (!n.is(K::Object)) return std::nullopt;
  Row row;
  bool seen[5] = {};
  for (const auto& [key, value] : n.members) {
    const std::string_view names[] = {"body", "description", "params", "last_run_at", "updated_at"};
    std::size_t i = 0;
    while (i < 5 && names[i] != key) ++i;
    if (i == 5) continue;
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    bool ok = true;
    if (i == 0 || i == 1) {
      ok = value.is(K::String);
      if (ok) (i == 0 ? row.body : row.description) = value.text;
    } else if (i == 2) {
      ok = value.is(K::Array);
      for (std::size_t e = 0; ok && e < value.elements.size(); ++e) {
        auto p = plain_param(value.elements[e]);
        ok = p.has_value();
        if (ok) row.params.push_back(std::move(*p));
      }
    } else {
      ok = stamp(value, i == 3 ? row.last_run_at : row.updated_at);
    }
    if (!ok) return std::nullopt;
  }
  if (!seen[0]) return std::nullopt;
  return row;
}

void check_row(const cal::PersistedQuery& got, const Row& want) {
  FUZZ_CHECK(got.body == want.body && got.description == want.description);
  FUZZ_CHECK(got.last_run_at == want.last_run_at && got.updated_at == want.updated_at);
  FUZZ_CHECK(got.params.size() == want.params.size());
  for (std::size_t i = 0; i < want.params.size(); ++i) {
    FUZZ_CHECK(got.params[i].name == want.params[i].name);
    FUZZ_CHECK(got.params[i].default_value.has_value() == want.params[i].default_text.has_value());
    if (want.params[i].default_text)
      FUZZ_CHECK(cal::to_json_text(*got.params[i].default_value) == *want.params[i].default_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto row = cal::read_persisted_query(text);
  if (row) {
    const std::string written = cal::write_persisted_query(*row);
    const auto again = cal::read_persisted_query(written);
    FUZZ_CHECK(again.has_value() && cal::write_persisted_query(*again) == written);
  }
  // Texts both JSON parsers read (their lexical corners are the JSON
  // target's matter).
  const auto plain = fuzz::plain_parse(text);
  if (!plain || !core::parse_json(text, core::DuplicateKeys::KeepLast)) return 0;
  undecided = false;
  const auto expected = plain_row(*plain);
  if (undecided) return 0;
  FUZZ_CHECK(row.has_value() == expected.has_value());
  if (row) check_row(*row, *expected);
  return 0;
}
