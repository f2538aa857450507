/*
 * Reads an event's content blocks and token usage from JSON, and writes an event's fields into a
 * grain body. Both readers take two shapes, an object with named fields or an array read by
 * position, and give the same value for either; writing produces only the object shape. Reading
 * stops at the first problem and hands its text up unchanged, so the order of the checks decides
 * which message the caller sees.
 */
#include "core/grain/event.hpp"

#include <array>

#include "core/json/json_extract.hpp"
#include "core/record/grain_body.hpp"

namespace kelno::core {

Event::Event(std::string content) : content(std::move(content)) {}
namespace {

// Must stay in the order of Role's enumerators: parse_role casts an index to a Role and as_str
// casts back, so reordering one side alone would swap names.
constexpr std::array<std::string_view, 4> kRoles{"user", "assistant", "system", "tool"};
// The position is the block kind in both block readers: 0 text, 1 tool_use, 2 tool_result. Their
// switches and kExpect depend on this order.
constexpr std::array<std::string_view, 3> kTags{"text", "tool_use", "tool_result"};

using BlockResult = std::expected<ContentBlock, std::string>;

// Reduces a reader's error to its text; the returned type converts to every result type used here,
// whatever its value type is.
std::unexpected<std::string> fail(const JsonError& e) { return std::unexpected(e.message()); }

std::expected<std::string, std::string> text_of(const Json& v) {
  auto s = expect_string(v);
  if (!s) return fail(s.error());
  return *s;
}

// A missing field (null pointer) and a JSON null both give an unset flag; a value that expect_bool
// refuses is an error and is not taken as unset.
std::expected<std::optional<bool>, std::string> flag_of(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  auto b = expect_bool(*v);
  if (!b) return fail(b.error());
  return std::optional<bool>(*b);
}

std::expected<std::size_t, std::string> tag_of(const Json& tag) {
  if (!tag.is_string()) return fail(invalid_type(describe_json(tag), "variant identifier"));
  const auto& t = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == t) return i;
  return fail(unknown_variant(t, kTags));
}

// Reads the object form. Only the keys of the tagged kind are looked up, so additional keys are
// ignored, whereas the array form refuses surplus elements.
BlockResult block_from_object(const Json& obj) {
  const Json* tag = find_field(obj, "type");
  if (tag == nullptr) return fail(missing_field("type"));
  auto which = tag_of(*tag);
  if (!which) return std::unexpected(which.error());
  // Fields in declaration order: the first missing one is reported.
  auto text_field = [&](const char* key) -> std::expected<std::string, std::string> {
    const Json* v = find_field(obj, key);
    if (v == nullptr) return fail(missing_field(key));
    return text_of(*v);
  };
  switch (*which) {
    case 0: {
      auto t = text_field("text");
      if (!t) return std::unexpected(t.error());
      return TextBlock{std::move(*t)};
    }
    case 1: {
      auto id = text_field("id");
      if (!id) return std::unexpected(id.error());
      auto name = text_field("name");
      if (!name) return std::unexpected(name.error());
      const Json* input = find_field(obj, "input");
      // Only absence is an error: a JSON null is found by the lookup and kept as the input.
      if (input == nullptr) return fail(missing_field("input"));
      return ToolUseBlock{std::move(*id), std::move(*name), *input};
    }
    // Stands for index 2, the one value left that tag_of can return; as the default it also leaves
    // no path without a return.
    default: {
      auto use = text_field("tool_use_id");
      if (!use) return std::unexpected(use.error());
      auto content = text_field("content");
      if (!content) return std::unexpected(content.error());
      auto flag = flag_of(find_field(obj, "is_error"));
      if (!flag) return std::unexpected(flag.error());
      return ToolResultBlock{std::move(*use), std::move(*content), *flag};
    }
  }
}

// Reads the positional form: the tag first, then the fields in declaration order. ["tool_use",
// "c1", "search", {}] has four elements and so three fields, with the input at arr[3].
BlockResult block_from_array(const Json& arr) {
  if (arr.empty()) return fail(missing_field("type"));
  auto which = tag_of(arr[0]);
  if (!which) return std::unexpected(which.error());
  static constexpr std::array<std::string_view, 3> kExpect{
      "struct variant ContentBlock::Text with 1 element",
      "struct variant ContentBlock::ToolUse with 3 elements",
      "struct variant ContentBlock::ToolResult with 3 elements"};
  const std::size_t fields = arr.size() - 1;
  const std::size_t need = *which == 0 ? 1 : *which == 1 ? 3 : 2;
  // Counts leave out the tag. A tool_result may have 2 or 3 fields because is_error can be
  // omitted. Only a surplus is refused up front; a shortage shows when the field is read, so
  // ["tool_use", 5] reports the wrong type of 5, not the length.
  const std::size_t most = *which == 2 ? 3 : need;
  // Takes a field index without the tag, hence the i + 1. Fields are read in order, so the first
  // missing index equals the number present: ["tool_result", "t1"] fails at index 1 and reports
  // length 1.
  auto element = [&](std::size_t i) -> std::expected<std::string, std::string> {
    if (i >= fields) return fail(invalid_length(i, kExpect[*which]));
    return text_of(arr[i + 1]);
  };
  if (fields > most) return fail(invalid_length(fields, kExpect[*which]));
  switch (*which) {
    case 0: {
      auto t = element(0);
      if (!t) return std::unexpected(t.error());
      return TextBlock{std::move(*t)};
    }
    case 1: {
      auto id = element(0);
      if (!id) return std::unexpected(id.error());
      auto name = element(1);
      if (!name) return std::unexpected(name.error());
      // The input may have any type, so it bypasses element and needs its own length check. Both
      // earlier reads succeeded, so exactly 2 fields are present here.
      if (fields < 3) return fail(invalid_length(2, kExpect[1]));
      return ToolUseBlock{std::move(*id), std::move(*name), arr[3]};
    }
    default: {
      auto use = element(0);
      if (!use) return std::unexpected(use.error());
      auto content = element(1);
      if (!content) return std::unexpected(content.error());
      auto flag = flag_of(fields >= 3 ? &arr[3] : nullptr);
      if (!flag) return std::unexpected(flag.error());
      return ToolResultBlock{std::move(*use), std::move(*content), *flag};
    }
  }
}

// Without `optional`, a JSON null goes to expect_u32 like any other value. A null pointer gives an
// empty result in either mode, so callers must rule it out before they dereference a required
// count.
std::expected<std::optional<std::uint32_t>, std::string> count_of(const Json* v, bool optional) {
  if (v == nullptr || (optional && v->is_null())) return std::optional<std::uint32_t>{};
  auto n = expect_u32(*v);
  if (!n) return fail(n.error());
  return std::optional<std::uint32_t>(*n);
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
  for (std::size_t i = 0; i < kRoles.size(); ++i)
    if (kRoles[i] == text) return static_cast<Role>(i);
  return std::nullopt;
}
// The role must be one of the enumerators, since the index is not checked.
std::string_view as_str(Role role) { return kRoles[static_cast<std::size_t>(role)]; }

// All or nothing: one bad element drops the blocks already read. An empty array gives an empty
// list, not an error.
std::expected<std::vector<ContentBlock>, std::string> content_blocks_from_json(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(describe_json(value), "a sequence"));
  std::vector<ContentBlock> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    BlockResult block = element.is_object()  ? block_from_object(element)
                        : element.is_array() ? block_from_array(element)
                                             : fail(invalid_type(describe_json(element),
                                                                 "internally tagged enum ContentBlock"));
    if (!block) return std::unexpected(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

std::expected<TokenUsage, std::string> token_usage_from_json(const Json& value) {
  const Json* in = nullptr;
  const Json* out = nullptr;
  const Json* read = nullptr;
  const Json* create = nullptr;
  // Both shapes are reduced to four pointers, null meaning absent, so the conversion below is
  // shared. [10, 5] sets input and output and leaves both cache counts unset; one element or five
  // are refused by length.
  if (value.is_object()) {
    in = find_field(value, "input_tokens");
    out = find_field(value, "output_tokens");
    read = find_field(value, "cache_read_tokens");
    create = find_field(value, "cache_creation_tokens");
    if (in == nullptr) return fail(missing_field("input_tokens"));
  } else if (value.is_array()) {
    if (value.size() < 2) return fail(invalid_length(value.size(), "struct TokenUsage with 4 elements"));
    if (value.size() > 4) return fail(invalid_length(value.size(), "fewer elements in array"));
    in = &value[0];
    out = &value[1];
    if (value.size() > 2) read = &value[2];
    if (value.size() > 3) create = &value[3];
  } else {
    return fail(invalid_type(describe_json(value), "struct TokenUsage"));
  }
  TokenUsage usage;
  auto a = count_of(in, false);
  if (!a) return std::unexpected(a.error());
  usage.input_tokens = **a;
  // Checked only after input_tokens is converted, so an object with a bad input_tokens and no
  // output_tokens reports the bad value. It also guarantees that the double dereference below
  // finds a count.
  if (out == nullptr) return fail(missing_field("output_tokens"));
  auto b = count_of(out, false);
  if (!b) return std::unexpected(b.error());
  usage.output_tokens = **b;
  auto c = count_of(read, true);
  if (!c) return std::unexpected(c.error());
  usage.cache_read_tokens = *c;
  auto d = count_of(create, true);
  if (!d) return std::unexpected(d.error());
  usage.cache_creation_tokens = *d;
  return usage;
}

Json to_json(const ContentBlock& block) {
  Json j = Json::object();
  if (const auto* t = std::get_if<TextBlock>(&block)) {
    j["type"] = "text";
    j["text"] = t->text;
  } else if (const auto* u = std::get_if<ToolUseBlock>(&block)) {
    j["type"] = "tool_use";
    j["id"] = u->id;
    j["name"] = u->name;
    j["input"] = u->input;
  } else {
    const auto& r = std::get<ToolResultBlock>(block);
    j["type"] = "tool_result";
    j["tool_use_id"] = r.tool_use_id;
    j["content"] = r.content;
    // Left out when unset, which flag_of reads back as unset; an explicit false is written.
    if (r.is_error) j["is_error"] = *r.is_error;
  }
  return j;
}

Json to_json(const TokenUsage& usage) {
  Json j = Json::object();
  j["input_tokens"] = usage.input_tokens;
  j["output_tokens"] = usage.output_tokens;
  // A cache count of 0 is written, so it stays distinct from one that was never given.
  if (usage.cache_read_tokens) j["cache_read_tokens"] = *usage.cache_read_tokens;
  if (usage.cache_creation_tokens) j["cache_creation_tokens"] = *usage.cache_creation_tokens;
  return j;
}

Result<void> Event::write_fields(GrainBody& body) const {
  body.put_text("content", content);  // always, also when empty
  if (subject) body.put_text("subject", *subject);
  if (object) body.put_text("object", *object);
  if (role) body.put_text("role", as_str(*role));
  if (session_id) body.put_text("session_id", *session_id);
  if (parent_message_id) body.put_text("parent_message_id", *parent_message_id);
  // An empty list is still written, as an empty array; only an absent one leaves out the key.
  if (content_blocks) {
    Json list = Json::array();
    for (const auto& b : *content_blocks) list.push_back(to_json(b));
    body.put_json("content_blocks", list);
  }
  if (model_id) body.put_text("model_id", *model_id);
  if (stop_reason) body.put_text("stop_reason", *stop_reason);
  if (token_usage) body.put_json("token_usage", to_json(*token_usage));
  if (run_id) body.put_text("run_id", *run_id);
  return {};
}

}  // namespace kelno::core
