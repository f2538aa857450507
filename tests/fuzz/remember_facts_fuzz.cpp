// The facts a caller hands remember (facts_json): a JSON array of
// {subject, relation, object, confidence}. The oracle is a plain reading of
// the rule written out below over the JSON library's parse: a text that is
// not JSON, holds a key twice anywhere, or is not an array is refused with
// "facts must be a JSON array of ..."; each element's three texts are JSON
// strings trimmed of Unicode white space and must not be empty ("facts[i]
// needs ..."; an element that is not an object has none); a confidence that
// is a number is clamped to [0, 1], any other (or none) is 0.8. The drafts
// read must be exactly the plain reading's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "store/write/capture.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"
#include "plain_text.hpp"

using namespace kelno;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;

std::string trimmed(const PlainNode& element, std::string_view key) {
  if (!element.is(K::Object)) return {};
  const PlainNode* v = element.find(key);
  if (v == nullptr || !v->is(K::String)) return {};
  return std::string(fuzz::plain_trim(v->text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto drafts = store::FactDraft::from_json_array(text);
  if (!drafts) FUZZ_CHECK(drafts.error().code() == "VAL-E001");
  const auto plain = fuzz::plain_parse(text);
  // Texts both JSON parsers read alike (their lexical corners are the JSON
  // target's matter).
  if (plain.has_value() != core::parse_json(text, core::DuplicateKeys::KeepLast).has_value()) return 0;
  const std::string shape = "facts must be a JSON array of {subject, relation, object, confidence}: ";
  if (!plain || fuzz::repeats_a_key(*plain) || !plain->is(K::Array)) {
    FUZZ_CHECK(!drafts && drafts.error().payload().starts_with(shape));
    return 0;
  }
  std::vector<store::FactDraft> expected;
  for (std::size_t i = 0; i < plain->elements.size(); ++i) {
    const PlainNode& e = plain->elements[i];
    store::FactDraft d{trimmed(e, "subject"), trimmed(e, "relation"), trimmed(e, "object"), 0.8};
    if (d.subject.empty() || d.relation.empty() || d.object.empty()) {
      FUZZ_CHECK(!drafts && drafts.error().payload() == "facts[" + std::to_string(i) +
                                                           "] needs a non-empty subject, relation, and object");
      return 0;
    }
    if (const PlainNode* c = e.find("confidence"); c != nullptr && c->is_number()) d.confidence = c->as_double();
    d.confidence = d.confidence < 0.0 ? 0.0 : d.confidence > 1.0 ? 1.0 : d.confidence;
    expected.push_back(std::move(d));
  }
  FUZZ_CHECK(drafts.has_value() && drafts->size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*drafts)[i];
    FUZZ_CHECK(got.subject == expected[i].subject && got.relation == expected[i].relation &&
               got.object == expected[i].object && got.confidence == expected[i].confidence);
  }
  return 0;
}
