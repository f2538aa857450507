// The items of add_embeddings: a JSON array of {"hash": "<64 hex>",
// "vector": [numbers]} objects (other keys ignored, a repeated "hash" or
// "vector" refused, both required) or ["<64 hex>", [numbers]] pairs (exactly
// two entries). The oracle is a plain reading of that rule written out below
// over the JSON library's parse: the shape of every item is judged first
// (VAL-E001 "items must be a JSON array of ..."), then each address in order
// ("item {i}: ..."), and what reads is every item's address and every
// number as the float nearest to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "store/vector/embedding_items.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"

using namespace kelno;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;

struct Item {
  std::string hash;
  std::vector<float> vector;
};

bool numbers(const PlainNode& n, std::vector<float>& out) {
  if (!n.is(K::Array)) return false;
  for (const auto& e : n.elements) {
    if (e.is(K::Unsigned)) out.push_back(static_cast<float>(e.u));
    else if (e.is(K::Negative)) out.push_back(static_cast<float>(e.i));
    else if (e.is(K::Float)) out.push_back(static_cast<float>(e.f));
    else return false;
  }
  return true;
}

std::optional<Item> plain_item(const PlainNode& n) {
  Item item;
  if (n.is(K::Array)) {
    if (n.elements.size() != 2 || !n.elements[0].is(K::String) || !numbers(n.elements[1], item.vector))
      return std::nullopt;
    item.hash = n.elements[0].text;
    return item;
  }
  if (!n.is(K::Object)) return std::nullopt;
  bool hash = false;
  bool vector = false;
  for (const auto& [key, value] : n.members) {
    if (key == "hash") {
      if (hash || !value.is(K::String)) return std::nullopt;
      hash = true;
      item.hash = value.text;
    } else if (key == "vector") {
      if (vector || !numbers(value, item.vector)) return std::nullopt;
      vector = true;
    }
  }
  if (!hash || !vector) return std::nullopt;
  return item;
}

bool hex_address(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto items = store::parse_embedding_items(text);
  if (!items) FUZZ_CHECK(items.error().code() == "VAL-E001");
  // Texts both JSON parsers read (their lexical corners are the JSON
  // target's matter).
  const auto plain = fuzz::plain_parse(text);
  if (!plain || !core::parse_json(text, core::DuplicateKeys::KeepLast)) return 0;
  std::vector<Item> expected;
  bool shaped = plain->is(K::Array);
  for (std::size_t i = 0; shaped && i < plain->elements.size(); ++i) {
    auto item = plain_item(plain->elements[i]);
    if (!item) shaped = false;
    else expected.push_back(std::move(*item));
  }
  if (!shaped) {
    FUZZ_CHECK(!items && items.error().payload().starts_with("items must be a JSON array of {\"hash\", \"vector\"} objects: "));
    return 0;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (hex_address(expected[i].hash)) continue;
    FUZZ_CHECK(!items && items.error().payload().starts_with("item " + std::to_string(i) + ": "));
    return 0;
  }
  FUZZ_CHECK(items.has_value() && items->size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK((*items)[i].hash.to_hex() == lower(expected[i].hash));
    FUZZ_CHECK((*items)[i].vector.size() == expected[i].vector.size());
    for (std::size_t j = 0; j < expected[i].vector.size(); ++j)
      FUZZ_CHECK((*items)[i].vector[j] == expected[i].vector[j]);
  }
  return 0;
}
