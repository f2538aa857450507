/*
 * Writes a pending ask as a JSON object and reads it back through a field table whose names must
 * match the writer's keys.
 */
#include "run_core/pending_ask.hpp"

#include <array>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

// The order here is the element order when the record comes as an array; all three fields are
// required.
constexpr std::array<record::Field<PendingAsk>, 3> kPendingAskFields{
    record::field<&PendingAsk::key, read_journal_key>("key"),
    record::field<&PendingAsk::node_idx, record::read_index>("node_idx"),
    record::field<&PendingAsk::ask, read_ask>("ask"),
};

}  // namespace

core::Json pending_ask_to_json(const PendingAsk& p) {
  core::Json out = core::Json::object();
  out["ask"] = ask_to_json(p.ask);
  out["key"] = journal_key_to_json(p.key);
  out["node_idx"] = p.node_idx;
  return out;
}

core::JsonResult<PendingAsk> read_pending_ask(const core::BufferedJson& value) {
  return record::read_struct(value, "PendingAsk", kPendingAskFields);
}

}  // namespace kelno::run_core
