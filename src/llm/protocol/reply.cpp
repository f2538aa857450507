/*
 * Turns the text of a model's reply into typed lists, and a probe reply into a model name. The
 * four list parsers share `read_reply`, which parses the trimmed text into a buffered value, tries
 * it as a record with one list, and for three of them then tries it as the bare list. Field tables
 * drive the reading of each element, and the errors are dropped in favour of an empty list. The
 * probe reader instead walks the text with a cursor, so that its errors can carry a position. No
 * state is kept between calls.
 */
#include "llm/protocol/reply.hpp"

#include "core/json/json_extract.hpp"
#include "core/result.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::llm::protocol {
namespace {

using core::BufferedJson;
using core::JsonResult;
using run_core::record::field;
using run_core::record::Field;
using run_core::record::Missing;
using run_core::record::read_bool;
using run_core::record::read_list;
using run_core::record::read_string;
using run_core::record::read_struct;
using run_core::record::read_u64;

constexpr Missing kDefault = Missing::Default;

JsonResult<double> read_f64(const BufferedJson& v) { return core::expect_f64(v); }

// A positional element is matched by row order, so [4,true,"cited"] reads as id 4, supported,
// reason "cited". Reordering the rows would change the meaning of such replies.
const std::array<Field<GroundResult>, 3> kGroundResultFields{
    field<&GroundResult::id, read_u64>("id", kDefault),
    field<&GroundResult::supported, read_bool>("supported", kDefault),
    field<&GroundResult::reason, read_string>("reason", kDefault),
};
JsonResult<GroundResult> read_ground_result(const BufferedJson& v) {
  return read_struct(v, "GroundResult", kGroundResultFields);
}

const std::array<Field<VerifyResult>, 4> kVerifyResultFields{
    field<&VerifyResult::id, read_u64>("id", kDefault),
    field<&VerifyResult::keep, read_bool>("keep", kDefault),
    field<&VerifyResult::confidence, read_f64>("confidence", kDefault),
    field<&VerifyResult::reason, read_string>("reason", kDefault),
};
JsonResult<VerifyResult> read_verify_result(const BufferedJson& v) {
  return read_struct(v, "VerifyResult", kVerifyResultFields);
}

const std::array<Field<EnrichNote>, 2> kEnrichNoteFields{
    field<&EnrichNote::target, read_string>("target", kDefault),
    field<&EnrichNote::guidance, read_string>("guidance", kDefault),
};
JsonResult<EnrichNote> read_enrich_note(const BufferedJson& v) {
  return read_struct(v, "EnrichNote", kEnrichNoteFields);
}

// A reply record: its one list member.
template <class E>
struct ListReply {
  // Gives the field table a member to point at. The JSON name of the list is supplied at run time,
  // so this one template serves "recommendations", "results" and "notes" alike.
  std::vector<E> items;
};

// The reply record holding its list under `list_key`, as an object or in
// its positional form (an array whose one element is the list). With
// `bare_list`, an array that is not the positional form is the list itself:
// a model that answers with just its drafts or results must not lose them.
// An array is read both ways only when it can be both, and the only such
// arrays are `[]` and `[[]]`: no elements either way (`[[]]` is not one
// empty element).
template <class E, auto ReadElement, bool bare_list>
std::vector<E> read_reply(std::string_view reply, std::string_view list_key, std::string_view record_name) {
  auto value = core::parse_buffered(core::trim_white_space(reply));
  if (!value) return {};
  // Built inside the function because the name of its row is an argument, unlike the fixed tables
  // above.
  const std::array<Field<ListReply<E>>, 1> fields{
      field<&ListReply<E>::items, read_list<ReadElement>>(list_key, kDefault),
  };
  // The record form is tried first. For [{"id":1}] it fails, because the first element is an
  // object where a list is expected, and the bare reading below then yields one result.
  // [[{"id":1}]] already succeeds here with the same result.
  auto read = read_struct(*value, record_name, fields);
  if (read) return std::move(read->items);
  // An object gets no second attempt: if its list is malformed, there is no other way to read it.
  if (bare_list && value->is_array()) {
    auto items = read_list<ReadElement>(*value);
    // The list reads as a whole or not at all, so one bad element discards the good ones beside
    // it.
    return items ? std::move(*items) : std::vector<E>{};
  }
  return {};
}

}  // namespace

std::vector<LlmDraft> parse_discover(std::string_view reply) {
  return read_reply<LlmDraft, read_draft, true>(reply, "recommendations", "DiscoverResponse");
}

std::vector<GroundResult> parse_ground(std::string_view reply) {
  return read_reply<GroundResult, read_ground_result, true>(reply, "results", "GroundResponse");
}

std::vector<VerifyResult> parse_verify(std::string_view reply) {
  return read_reply<VerifyResult, read_verify_result, true>(reply, "results", "VerifyResponse");
}

// Bare lists are not accepted here: [{"target":"a"}] gives no notes, while
// {"notes":[{"target":"a"}]} gives one.
std::vector<EnrichNote> parse_enrich(std::string_view reply) {
  return read_reply<EnrichNote, read_enrich_note, false>(reply, "notes", "EnrichResponse");
}

// Accepts {"model":"m"} and ["m"] alike. Each step may fail, and the error is returned at once, so
// the order of the steps decides which problem is reported.
core::JsonResult<std::string> read_probe_reply(std::string_view reply) {
  constexpr std::string_view kExpected = "struct ProbeResponse";
  core::JsonCursor c(core::trim_white_space(reply));
  auto kind = c.peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  std::string model;
  if (*kind == core::JsonKind::Object) {
    KELNO_TRY_VOID(c.begin_object(kExpected));
    bool seen = false;
    for (;;) {
      KELNO_TRY(auto key, c.next_key());
      if (!key) break;
      if (*key != "model") {
        // The value has to be consumed even though it is not wanted, or the cursor would not stand
        // at the next key.
        KELNO_TRY_VOID(c.skip_value());
        continue;
      }
      // Tested before the second value is read, so a repeated "model" is reported as a duplicate
      // even when that value has the wrong type.
      if (seen) return std::unexpected(c.locate(core::duplicate_field("model")));
      seen = true;
      KELNO_TRY(model, c.read_string());
    }
  } else if (*kind == core::JsonKind::Array) {
    KELNO_TRY_VOID(c.begin_array(kExpected));
    std::size_t count = 0;
    for (;;) {
      KELNO_TRY(const bool more, c.next_element());
      if (!more) break;
      if (++count == 1) {
        KELNO_TRY(model, c.read_string());
      } else {
        // Surplus elements are passed over rather than refused at once, so that the error below
        // can give the full count: ["m",1,2] reports a length of 3. An empty array leaves the name
        // empty and is accepted.
        KELNO_TRY_VOID(c.skip_value());
      }
    }
    if (count > 1) return std::unexpected(c.locate(core::invalid_length(count, "fewer elements in array")));
  } else {
    return std::unexpected(c.invalid_type_here(kExpected));
  }
  // Must come after the value is complete; it rejects text that follows it, such as a second
  // object.
  KELNO_TRY_VOID(c.finish());
  return model;
}

}  // namespace kelno::llm::protocol
