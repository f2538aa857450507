/*
 * Turns a connector's answer into PollResponse, PollItem and PollBlob values by two routes that
 * share the name tables. One route walks an already parsed core::Json, where Members finds the
 * fields and list_or_empty does the nesting. The other reads raw text through a JsonCursor, where
 * read_members drives the cursor, calls back for each known field, and list_at does the nesting.
 * Both stop at the first fault and return its message instead of a partial record. On the text
 * route one cursor is shared by all levels, so a callback must consume exactly one value before it
 * returns.
 */
#include "trigger/connector/poll_response.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/result.hpp"
#include "core/text/fill.hpp"

namespace kelno::trigger::connector {
namespace {

using Fault = std::unexpected<std::string>;

// One record's members, found by name in an object or by position in an
// array. Null stands for absent only where the field allows null.
class Members {
 public:
  // Checks only the outer shape: an object passes whatever keys it has, and an array passes when
  // it is no longer than `names`, so for a three-name record two elements pass and four are
  // refused. The result points into `value` and `names` without copying, so both must outlive it.
  static std::expected<Members, std::string> of(const core::Json& value, std::string_view record,
                                                std::span<const std::string_view> names) {
    if (value.is_object()) return Members(&value, names);
    if (value.is_array()) {
      if (value.size() > names.size())
        return Fault(core::invalid_length(value.size(),
                                          core::fill("{} with {} elements", {record, core::num_u(names.size())}))
                         .to_string());
      return Members(&value, names);
    }
    return Fault(core::invalid_type(core::describe_json(value), record).to_string());
  }

  // The member's value, or nullptr when the record does not carry it.
  const core::Json* get(std::size_t index) const {
    // The same index serves both shapes, which makes the order of the name table the positional
    // order. For the array ["x", null], index 1 gives a present null and index 2 gives nullptr.
    if (value_->is_object()) return core::find_field(*value_, names_[index]);
    return index < value_->size() ? &(*value_)[index] : nullptr;
  }

 private:
  Members(const core::Json* value, std::span<const std::string_view> names) : value_(value), names_(names) {}
  const core::Json* value_;
  std::span<const std::string_view> names_;
};

// Only an absent member becomes empty text. A present null goes on to expect_string like any other
// value, unlike in optional_text.
std::expected<std::string, std::string> text_or_default(const core::Json* value) {
  if (value == nullptr) return std::string();
  auto text = core::expect_string(*value);
  if (!text) return Fault(text.error().to_string());
  return *text;
}

// Absent and null both give none, while a present "" stays a present, empty text.
std::expected<std::optional<std::string>, std::string> optional_text(const core::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = core::expect_string(*value);
  if (!text) return Fault(text.error().to_string());
  return std::optional<std::string>(std::move(*text));
}

// T has to be named by the caller, since it cannot be deduced from `read`. One bad element fails
// the whole list and drops those already read.
template <class T, class Read>
std::expected<std::vector<T>, std::string> list_or_empty(const core::Json* value, Read read) {
  std::vector<T> out;
  if (value == nullptr) return out;
  // The success value refers to the array inside `value` rather than being the array, hence the
  // double dereference in the loop.
  auto array = core::expect_array(*value);
  if (!array) return Fault(array.error().to_string());
  out.reserve((*array)->size());
  for (const auto& element : **array) {
    auto one = read(element);
    if (!one) return Fault(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The index of a name is also its array position, its slot in `seen` and the number that the
// member callbacks and the get(n) calls use. Reordering a table means changing all of these with
// it.
constexpr std::array<std::string_view, 3> kBlobNames = {"b64", "mime", "filename"};
constexpr std::array<std::string_view, 3> kItemNames = {"id", "payload", "blobs"};
constexpr std::array<std::string_view, 3> kResponseNames = {"items", "cursor", "more"};

// --- from the connector's own text ----------------------------------------
//
// Read in place, so that a key given twice is seen where it stands. Keys the
// record does not name are skipped, repeated or not; the payload is the
// item's own data and keeps the later of a repeated key, as every tool
// output does.

using core::JsonCursor;
using core::JsonResult;

// Sizes the name tables that read_members accepts and its `seen` flags. A table of another length
// does not match the parameter and fails to compile.
constexpr std::size_t kMembers = 3;

// Visits the record at the cursor, an object by name or an array by
// position; `read(index)` consumes the value of the member at that index.
// Members never met keep their defaults.
template <class Read>
JsonResult<void> read_members(JsonCursor& cursor, std::string_view record,
                              const std::array<std::string_view, kMembers>& names, Read read) {
  KELNO_TRY(core::JsonKind kind, cursor.peek_kind());
  if (kind == core::JsonKind::Object) {
    KELNO_TRY_VOID(cursor.begin_object());
    // Repeats are tracked by flag and not by looking at the record, because a first value of "" or
    // null leaves a field looking as if it had never been read.
    std::array<bool, kMembers> seen{};
    while (true) {
      KELNO_TRY(std::optional<std::string> key, cursor.next_key());
      if (!key) return {};
      const auto named = std::find(names.begin(), names.end(), *key);
      if (named == names.end()) {
        // The value must be consumed even though it is unwanted, or next_key would start in front
        // of it instead of at a key.
        KELNO_TRY_VOID(cursor.skip_value());
        continue;
      }
      const auto index = static_cast<std::size_t>(named - names.begin());
      // Tested before the value is read, so in {"cursor":"a","cursor":"b"} the text "b" never
      // reaches the record.
      if (seen[index]) return std::unexpected(cursor.locate(core::duplicate_field(*key)));
      seen[index] = true;
      KELNO_TRY_VOID(read(index));
    }
  }
  if (kind == core::JsonKind::Array) {
    KELNO_TRY_VOID(cursor.begin_array());
    std::size_t count = 0;
    while (true) {
      KELNO_TRY(bool more, cursor.next_element());
      if (!more) break;
      if (count < kMembers) {
        KELNO_TRY_VOID(read(count));
      } else {
        // Surplus entries are stepped over rather than refused at once, so the message can give
        // the full length: five entries are reported as 5 against 3. A fault inside a surplus
        // entry is reported ahead of the length.
        KELNO_TRY_VOID(cursor.skip_value());
      }
      ++count;
    }
    if (count > kMembers)
      return std::unexpected(cursor.locate(
          core::invalid_length(count, core::fill("{} with {} elements", {record, core::num_u(kMembers)}))));
    return {};
  }
  return std::unexpected(cursor.invalid_type_here(record));
}

JsonResult<std::optional<std::string>> optional_text_at(JsonCursor& cursor) {
  KELNO_TRY(bool null, cursor.read_null_if_present());
  if (null) return std::optional<std::string>();
  KELNO_TRY(std::string text, cursor.read_string());
  return std::optional<std::string>(std::move(text));
}

// Appends as it reads, so a fault midway leaves earlier elements in `out`. The callers here return
// the error and drop the record that owns the list.
template <class T, class Read>
JsonResult<void> list_at(JsonCursor& cursor, std::vector<T>& out, Read read) {
  KELNO_TRY_VOID(cursor.begin_array());
  while (true) {
    KELNO_TRY(bool more, cursor.next_element());
    if (!more) return {};
    KELNO_TRY(T one, read(cursor));
    out.push_back(std::move(one));
  }
}

JsonResult<PollBlob> blob_at(JsonCursor& cursor) {
  PollBlob blob;
  const auto member = [&](std::size_t index) -> JsonResult<void> {
    if (index == 0) {
      KELNO_TRY(blob.b64, cursor.read_string());
    } else {
      // Both optional texts follow the same rule, so indexes 1 and 2 share this branch and differ
      // only in the field assigned.
      KELNO_TRY(auto text, optional_text_at(cursor));
      (index == 1 ? blob.mime : blob.filename) = std::move(text);
    }
    return {};
  };
  KELNO_TRY_VOID(read_members(cursor, "struct PollBlob", kBlobNames, member));
  return blob;
}

JsonResult<PollItem> item_at(JsonCursor& cursor) {
  PollItem item;
  const auto member = [&](std::size_t index) -> JsonResult<void> {
    if (index == 0) {
      KELNO_TRY(item.id, cursor.read_string());
    } else if (index == 1) {
      // An item {"id":"1","payload":{"a":1,"a":2}} is accepted with a equal to 2, while a second
      // "payload" key in the item itself is refused by read_members.
      KELNO_TRY(item.payload, cursor.read_value(core::DuplicateKeys::KeepLast));
    } else {
      KELNO_TRY_VOID(list_at(cursor, item.blobs, blob_at));
    }
    return {};
  };
  KELNO_TRY_VOID(read_members(cursor, "struct PollItem", kItemNames, member));
  return item;
}

JsonResult<PollResponse> response_at(JsonCursor& cursor) {
  PollResponse response;
  const auto member = [&](std::size_t index) -> JsonResult<void> {
    if (index == 0) {
      KELNO_TRY_VOID(list_at(cursor, response.items, item_at));
    } else if (index == 1) {
      KELNO_TRY(response.cursor, optional_text_at(cursor));
    } else {
      KELNO_TRY(response.more, cursor.read_bool());
    }
    return {};
  };
  KELNO_TRY_VOID(read_members(cursor, "struct PollResponse", kResponseNames, member));
  return response;
}

}  // namespace

// Fields are read in table order, so with several faults the one earliest in kBlobNames is
// reported, wherever it stood in the object. The text route reports the one it meets first in the
// text.
std::expected<PollBlob, std::string> read_poll_blob(const core::Json& value) {
  auto members = Members::of(value, "struct PollBlob", kBlobNames);
  if (!members) return Fault(std::move(members).error());
  PollBlob blob;
  auto b64 = text_or_default(members->get(0));
  if (!b64) return Fault(std::move(b64).error());
  blob.b64 = std::move(*b64);
  auto mime = optional_text(members->get(1));
  if (!mime) return Fault(std::move(mime).error());
  blob.mime = std::move(*mime);
  auto filename = optional_text(members->get(2));
  if (!filename) return Fault(std::move(filename).error());
  blob.filename = std::move(*filename);
  return blob;
}

std::expected<PollItem, std::string> read_poll_item(const core::Json& value) {
  auto members = Members::of(value, "struct PollItem", kItemNames);
  if (!members) return Fault(std::move(members).error());
  PollItem item;
  auto id = text_or_default(members->get(0));
  if (!id) return Fault(std::move(id).error());
  item.id = std::move(*id);
  // Any value is a valid payload, a present null included, so this member has no failure path. It
  // is copied, and the item does not depend on `value` afterwards.
  if (const core::Json* payload = members->get(1)) item.payload = *payload;
  auto blobs = list_or_empty<PollBlob>(members->get(2), read_poll_blob);
  if (!blobs) return Fault(std::move(blobs).error());
  item.blobs = std::move(*blobs);
  return item;
}

std::expected<PollResponse, std::string> read_poll_response(const core::Json& value) {
  auto members = Members::of(value, "struct PollResponse", kResponseNames);
  if (!members) return Fault(std::move(members).error());
  PollResponse response;
  auto items = list_or_empty<PollItem>(members->get(0), read_poll_item);
  if (!items) return Fault(std::move(items).error());
  response.items = std::move(*items);
  auto cursor = optional_text(members->get(1));
  if (!cursor) return Fault(std::move(cursor).error());
  response.cursor = std::move(*cursor);
  if (const core::Json* more = members->get(2)) {
    auto flag = core::expect_bool(*more);
    if (!flag) return Fault(flag.error().to_string());
    response.more = *flag;
  }
  return response;
}

std::expected<PollResponse, std::string> read_poll_response_text(std::string_view text) {
  JsonCursor cursor(text);
  auto response = response_at(cursor);
  if (!response) return Fault(response.error().to_string());
  // Runs only once the whole record has been read. Content left over after a complete answer fails
  // the read, and the record is discarded.
  if (auto end = cursor.finish(); !end) return Fault(end.error().to_string());
  return std::move(*response);
}

}  // namespace kelno::trigger::connector
