/*
 * Writes JSON values as compact text by appending to a string. Whole trees go through one
 * recursive function that takes the member order as a parameter, while the streaming class emits a
 * value call by call and keeps a stack of open containers to decide where commas go. Both end in
 * the same string and number functions, so a value looks the same by either route. The streaming
 * calls must come in JSON order: a key before each member value, and an end for each begin.
 */
#include "core/json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/json/float_format.hpp"
#include "core/json/plain_bytes.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

enum class MemberOrder : std::uint8_t { Sorted, Insertion };

// Recurses once per nesting level and hands `order` down unchanged, so one choice holds for the
// whole tree. Stack use grows with the depth of the value.
template <class Tree>
void write_tree(std::string& out, const Tree& value, MemberOrder order) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    // A discarded value has no JSON form; writing null keeps the surrounding text well-formed.
    case value_t::discarded:
      out.append("null");
      return;
    case value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      return;
    case value_t::number_integer:
      append_json_int(out, value.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      append_json_uint(out, value.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      append_json_float(out, value.template get<double>());
      return;
    case value_t::string:
      append_json_string(out, value.template get_ref<const typename Tree::string_t&>());
      return;
    case value_t::binary: {
      // Byte arrays never come from our reader; written as their numbers.
      out.push_back('[');
      bool first = true;
      for (const auto byte : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        // The byte widens to an integer here, so 0x41 comes out as 65 and not as the letter A.
        append_json_uint(out, byte);
      }
      out.push_back(']');
      return;
    }
    case value_t::array: {
      out.push_back('[');
      // Cleared by the first element, so a comma precedes each later one and an empty array gives
      // [].
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_tree(out, element, order);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = value.template get_ref<const typename Tree::object_t&>();
      out.push_back('{');
      bool first = true;
      auto write_member = [&](const std::string& key, const Tree& member) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        write_tree(out, member, order);
      };
      // `order` has no effect on a Json tree, whose map keeps no insertion order to give back.
      if constexpr (std::is_same_v<Tree, Json>) {
        // std::map<std::string> iterates in unsigned byte order of the keys.
        for (const auto& [key, member] : members) write_member(key, member);
      } else {
        if (order == MemberOrder::Insertion) {
          for (const auto& [key, member] : members) write_member(key, member);
        } else {
          // Sorting pointers leaves the const tree untouched and copies no member. Members
          // inserted as b, a are written as a, b.
          std::vector<const typename Tree::object_t::value_type*> sorted;
          sorted.reserve(members.size());
          for (const auto& entry : members) sorted.push_back(&entry);
          std::sort(sorted.begin(), sorted.end(),
                    [](const auto* a, const auto* b) { return a->first < b->first; });
          for (const auto* entry : sorted) write_member(entry->first, entry->second);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace


void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  // At the top of each turn the bytes before `run` are dealt with, and those from `run` up to
  // `pos` can be copied as they stand. For a, b, line feed, c the loop appends ab in one piece,
  // then the escape, and the append after the loop adds c.
  while (pos < text.size()) {
    while (pos + 8 <= text.size() && json_plain8_ascii(text.data() + pos)) pos += 8;
    // The steps of eight can land exactly on the end, as with a plain text of 16 bytes, where
    // text[pos] would be out of range.
    if (pos >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Reached for a tail shorter than eight bytes, or for a plain byte whose group of eight holds
    // one that is not.
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
      ++pos;
      continue;
    }
    if (byte >= 0x80) {
      // A well-formed sequence stays in the run; an ill-formed one (or
      // U+FFFD itself, the same bytes) is written as U+FFFD.
      const std::size_t start = pos;
      // decode_utf8 moves `pos` past what it read, hence the saved `start`: the pending run ends
      // there and the next one begins after the replaced bytes.
      if (decode_utf8(text, pos) == 0xFFFD) {
        out.append(text.substr(run, start - run));
        out.append("\xEF\xBF\xBD");
        run = pos;
      }
      continue;
    }
    out.append(text.substr(run, pos - run));
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
        break;
    }
    ++pos;
    run = pos;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_json_int(std::string& out, std::int64_t value) {
  // The longest result, -9223372036854775808, takes 20 characters, so to_chars has room for any
  // value and its error code needs no check.
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

void append_json_uint(std::string& out, std::uint64_t value) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  // to_chars writes no terminating zero; `res.ptr` marks the end of the digits.
  out.append(buf.data(), res.ptr);
}

void append_sorted(std::string& out, const Json& value) { write_tree(out, value, MemberOrder::Sorted); }
void append_sorted(std::string& out, const OrderedJson& value) {
  write_tree(out, value, MemberOrder::Sorted);
}
void append_ordered(std::string& out, const OrderedJson& value) {
  write_tree(out, value, MemberOrder::Insertion);
}

std::string write_sorted(const Json& value) {
  std::string out;
  append_sorted(out, value);
  return out;
}
std::string write_sorted(const OrderedJson& value) {
  std::string out;
  append_sorted(out, value);
  return out;
}
std::string write_ordered(const OrderedJson& value) {
  std::string out;
  append_ordered(out, value);
  return out;
}

// --- JsonTextWriter ---------------------------------------------------------

void JsonTextWriter::before_value() {
  // With no container open this is the outermost value, which takes no separator.
  if (frames_.empty()) return;
  Frame& top = frames_.back();
  // `top` is a reference, so the assignments change the state on the stack. For the array 1, 2 the
  // first value turns ArrayFirst into Array without a comma, and the second finds Array and writes
  // one. In an object key() has already placed the comma, so a value only turns ObjectValue back
  // into Object.
  switch (top) {
    case Frame::ArrayFirst: top = Frame::Array; break;
    case Frame::Array: out_.push_back(','); break;
    case Frame::ObjectValue: top = Frame::Object; break;
    case Frame::ObjectFirst:
    case Frame::Object: assert(false && "a key must come before a member's value"); break;
  }
}

JsonTextWriter& JsonTextWriter::begin_object() {
  // Must run before the push: it settles the comma and state of the enclosing container, not of
  // the new one.
  before_value();
  out_.push_back('{');
  frames_.push_back(Frame::ObjectFirst);
  return *this;
}

JsonTextWriter& JsonTextWriter::end_object() {
  // ObjectValue is refused because a key is still waiting for its value. The parent needs no
  // update, since begin_object already counted this object as one of its values.
  assert(!frames_.empty() && (frames_.back() == Frame::ObjectFirst || frames_.back() == Frame::Object));
  frames_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonTextWriter& JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back(Frame::ArrayFirst);
  return *this;
}

JsonTextWriter& JsonTextWriter::end_array() {
  assert(!frames_.empty() && (frames_.back() == Frame::ArrayFirst || frames_.back() == Frame::Array));
  frames_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
  assert(!frames_.empty() && (frames_.back() == Frame::ObjectFirst || frames_.back() == Frame::Object));
  // Object means an earlier member is complete, so a comma is due; after ObjectFirst none is.
  if (frames_.back() == Frame::Object) out_.push_back(',');
  frames_.back() = Frame::ObjectValue;
  append_json_string(out_, name);
  out_.push_back(':');
  return *this;
}

JsonTextWriter& JsonTextWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonTextWriter& JsonTextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonTextWriter& JsonTextWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::integer(std::int64_t value) {
  before_value();
  append_json_int(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_json_uint(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::floating(double value) {
  before_value();
  append_json_float(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::sorted(const Json& value) {
  before_value();
  append_sorted(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::verbatim(std::string_view compact_json) {
  // The text is appended unparsed but counts as one value, so it must hold exactly one; an empty
  // text after a key would leave that member without a value.
  before_value();
  out_.append(compact_json);
  return *this;
}

JsonTextWriter& JsonTextWriter::ordered(const OrderedJson& value) {
  before_value();
  append_ordered(out_, value);
  return *this;
}

}  // namespace kelno::core
