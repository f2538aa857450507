/*
 * Turns JSON text into addresses with their vectors in two passes. read_items walks the whole text
 * with one cursor, peeking at each item to choose the pair or the object reader. Then
 * parse_embedding_items decodes the hex addresses, so a shape error late in the text is reported
 * ahead of a bad address in an earlier item. The first failure refuses the whole batch, and no
 * partial list is returned.
 */
#include "store/vector/embedding_items.hpp"

#include <optional>
#include <string>
#include <variant>

#include "core/json/json_reader.hpp"

namespace kelno::store {
namespace {

using core::JsonCursor;
using core::JsonError;
using core::JsonResult;

constexpr std::string_view kItemsShape = "items must be a JSON array of {\"hash\", \"vector\"} objects: ";

struct RawItem {
  std::string hash;
  Vector vector;
};

// The number is a variant, and the generic lambda casts whichever alternative it holds; precision
// beyond float is lost here.
float to_float(const core::JsonNumber& n) {
  return std::visit([](auto v) { return static_cast<float>(v); }, n);
}

// An empty array gives an empty vector, not an error; zero width is refused later, by
// set_grain_embeddings.
JsonResult<Vector> read_vector(JsonCursor& cursor) {
  Vector out;
  if (auto b = cursor.begin_array(); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto n = cursor.read_number("f32");
    if (!n) return std::unexpected(n.error());
    out.push_back(to_float(*n));
  }
  return out;
}

JsonResult<RawItem> read_object_item(JsonCursor& cursor) {
  // The optionals tell an absent key from one with an empty value: "vector": [] counts as present
  // and passes the check at the end. They also reveal a repeated key.
  std::optional<std::string> hash;
  std::optional<Vector> vector;
  if (auto b = cursor.begin_object("struct EmbeddingItemRaw"); !b) return std::unexpected(b.error());
  for (;;) {
    // Two layers come back: the outer one carries a read error, and the inner one is empty when
    // the object has no more keys.
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "hash") {
      // Checked before the value is read, so a second key is refused even if both values agree.
      if (hash) return std::unexpected(cursor.error_at_last("duplicate field `hash`"));
      auto h = cursor.read_string();
      if (!h) return std::unexpected(h.error());
      hash = std::move(*h);
    } else if (**key == "vector") {
      if (vector) return std::unexpected(cursor.error_at_last("duplicate field `vector`"));
      auto v = read_vector(cursor);
      if (!v) return std::unexpected(v.error());
      vector = std::move(*v);
    } else if (auto skipped = cursor.skip_value(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (!hash) return std::unexpected(cursor.error_at_last("missing field `hash`"));
  if (!vector) return std::unexpected(cursor.error_at_last("missing field `vector`"));
  return RawItem{std::move(*hash), std::move(*vector)};
}

// Position takes the place of keys here: the hash must come first and the vector second.
JsonResult<RawItem> read_pair_item(JsonCursor& cursor) {
  constexpr std::string_view kExpected = "struct EmbeddingItemRaw with 2 elements";
  if (auto b = cursor.begin_array(); !b) return std::unexpected(b.error());
  RawItem item;
  auto first = cursor.next_element();
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(cursor.error_at_last("invalid length 0, expected " + std::string(kExpected)));
  auto h = cursor.read_string();
  if (!h) return std::unexpected(h.error());
  item.hash = std::move(*h);
  auto second = cursor.next_element();
  if (!second) return std::unexpected(second.error());
  if (!*second) return std::unexpected(cursor.error_at_last("invalid length 1, expected " + std::string(kExpected)));
  auto v = read_vector(cursor);
  if (!v) return std::unexpected(v.error());
  item.vector = std::move(*v);
  // A third element is asked for so that a longer array is refused instead of being cut to its
  // first two.
  auto end = cursor.next_element();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(cursor.error_at_next("trailing characters"));
  return item;
}

JsonResult<std::vector<RawItem>> read_items(std::string_view text) {
  JsonCursor cursor(text);
  std::vector<RawItem> out;
  if (auto b = cursor.begin_array(); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto kind = cursor.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    // Whatever is not an array goes to the object reader, so begin_object settles whether the item
    // is acceptable.
    auto item = *kind == core::JsonKind::Array ? read_pair_item(cursor) : read_object_item(cursor);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  if (auto end = cursor.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace

core::Result<std::vector<EmbeddingItem>> parse_embedding_items(std::string_view text) {
  auto raw = read_items(text);
  if (!raw) return std::unexpected(core::KelnoError::validation(std::string(kItemsShape) + raw.error().to_string()));
  std::vector<EmbeddingItem> out;
  out.reserve(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    // The index in the message counts from 0, so a bad address in the second item reads "item 1:
    // ...".
    auto hash = core::Hash::from_hex((*raw)[i].hash);
    if (!hash) {
      return std::unexpected(
          core::KelnoError::validation("item " + std::to_string(i) + ": " + hash.error().to_string()));
    }
    out.push_back({*hash, std::move((*raw)[i].vector)});
  }
  return out;
}

}  // namespace kelno::store
