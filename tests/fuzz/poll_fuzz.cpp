// A polling connector's answer, as the connector prints it. The oracle is a
// plain reading of the answer's rules written out below, over the JSON
// library's own parse of the text (every member kept, repeats included):
//   PollResponse {"items": [PollItem], "cursor": string|null, "more": bool}
//   PollItem     {"id": string, "payload": any, "blobs": [PollBlob]}
//   PollBlob     {"b64": string, "mime": string|null, "filename": string|null}
// Absent keys take their defaults, unknown keys are ignored, a named key
// given twice is refused, a wrong type is refused, and each record may be an
// array read by position (surplus entries refused). The reader of the
// connector's text (the one the poll uses) and the reader of a parsed value
// must both give exactly what the plain reading gives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "trigger/connector/poll_response.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"

using namespace kelno;
using fuzz::PlainNode;
using trigger::PollBlob;
using trigger::PollItem;
using trigger::PollResponse;

namespace {

using K = PlainNode::Kind;

// The members of one record by index, or none when the record is refused
// (not an object or array, a named key twice, too many entries).
std::optional<std::array<const PlainNode*, 3>> members(const PlainNode& node,
                                                        const std::array<std::string_view, 3>& names) {
  std::array<const PlainNode*, 3> out{};
  if (node.is(K::Object)) {
    for (const auto& [key, value] : node.members)
      for (std::size_t i = 0; i < names.size(); ++i)
        if (key == names[i]) {
          if (out[i] != nullptr) return std::nullopt;
          out[i] = &value;
        }
    return out;
  }
  if (node.is(K::Array)) {
    if (node.elements.size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < node.elements.size(); ++i) out[i] = &node.elements[i];
    return out;
  }
  return std::nullopt;
}

// A string member: absent gives the default; anything but a string refuses.
bool text(const PlainNode* node, std::string& out) {
  if (node == nullptr) return true;
  if (!node->is(K::String)) return false;
  out = node->text;
  return true;
}

bool optional_text(const PlainNode* node, std::optional<std::string>& out) {
  if (node == nullptr || node->is(K::Null)) return true;
  if (!node->is(K::String)) return false;
  out = node->text;
  return true;
}

std::optional<PollBlob> plain_blob(const PlainNode& node) {
  const auto m = members(node, {"b64", "mime", "filename"});
  PollBlob blob;
  if (!m || !text((*m)[0], blob.b64) || !optional_text((*m)[1], blob.mime) || !optional_text((*m)[2], blob.filename))
    return std::nullopt;
  return blob;
}

struct PlainItem {
  std::string id;
  const PlainNode* payload = nullptr;
  std::vector<PollBlob> blobs;
};

std::optional<PlainItem> plain_item(const PlainNode& node) {
  const auto m = members(node, {"id", "payload", "blobs"});
  PlainItem item;
  if (!m || !text((*m)[0], item.id)) return std::nullopt;
  item.payload = (*m)[1];
  if (const PlainNode* blobs = (*m)[2]) {
    if (!blobs->is(K::Array)) return std::nullopt;
    for (const auto& b : blobs->elements) {
      auto blob = plain_blob(b);
      if (!blob) return std::nullopt;
      item.blobs.push_back(std::move(*blob));
    }
  }
  return item;
}

struct PlainResponse {
  std::vector<PlainItem> items;
  std::optional<std::string> cursor;
  bool more = false;
};

std::optional<PlainResponse> plain_response(const PlainNode& node) {
  const auto m = members(node, {"items", "cursor", "more"});
  if (!m) return std::nullopt;
  PlainResponse r;
  if (const PlainNode* items = (*m)[0]) {
    if (!items->is(K::Array)) return std::nullopt;
    for (const auto& i : items->elements) {
      auto item = plain_item(i);
      if (!item) return std::nullopt;
      r.items.push_back(std::move(*item));
    }
  }
  if (!optional_text((*m)[1], r.cursor)) return std::nullopt;
  if (const PlainNode* more = (*m)[2]) {
    if (!more->is(K::Bool)) return std::nullopt;
    r.more = more->flag;
  }
  return r;
}

void check_same(const std::expected<PollResponse, std::string>& read, const std::optional<PlainResponse>& expected) {
  FUZZ_CHECK(read.has_value() == expected.has_value());
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return;
  }
  FUZZ_CHECK(read->cursor == expected->cursor && read->more == expected->more);
  FUZZ_CHECK(read->items.size() == expected->items.size());
  for (std::size_t i = 0; i < read->items.size(); ++i) {
    const auto& got = read->items[i];
    const auto& want = expected->items[i];
    FUZZ_CHECK(got.id == want.id && got.blobs == want.blobs);
    FUZZ_CHECK(want.payload == nullptr ? got.payload.is_null() : fuzz::same_value(got.payload, *want.payload));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto answer = fuzz::as_text(data, size);
  const auto from_text = trigger::connector::read_poll_response_text(answer);
  const auto tree = core::parse_json(answer, core::DuplicateKeys::Refuse);
  std::optional<std::expected<PollResponse, std::string>> from_value;
  if (tree) from_value = trigger::connector::read_poll_response(*tree);
  // Texts both JSON parsers read (their lexical corners differ, which is
  // the JSON target's matter, not this one's).
  const auto plain = fuzz::plain_parse(answer);
  if (!plain || !core::parse_json(answer, core::DuplicateKeys::KeepLast)) return 0;
  const auto expected = plain_response(*plain);
  check_same(from_text, expected);
  if (from_value) check_same(*from_value, expected);
  return 0;
}
