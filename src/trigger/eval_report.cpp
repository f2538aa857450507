/*
 * Writes an EvalReport as one JSON object through a JsonTextWriter that fills a local string, the
 * ten counters first and the three lists after them.
 */
#include "trigger/eval_report.hpp"

#include "core/json/json_writer.hpp"

namespace kelno::trigger {
namespace {

// An empty list still writes its key, followed by [], so readers need not handle a missing one.
void write_list(core::JsonTextWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& entry : list) w.string(entry);
  w.end_array();
}

}  // namespace

std::string report_json(const EvalReport& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  // The order of these calls is the key order of the output. A field added to EvalReport shows up
  // only once it is written here too.
  w.key("claimed").unsigned_integer(r.claimed);
  w.key("skipped_not_due").unsigned_integer(r.skipped_not_due);
  w.key("skipped_locked").unsigned_integer(r.skipped_locked);
  w.key("skipped_paused").unsigned_integer(r.skipped_paused);
  w.key("items").unsigned_integer(r.items);
  w.key("duplicates").unsigned_integer(r.duplicates);
  w.key("runs_started").unsigned_integer(r.runs_started);
  w.key("ingested").unsigned_integer(r.ingested);
  w.key("unidentifiable").unsigned_integer(r.unidentifiable);
  w.key("unusable").unsigned_integer(r.unusable);
  write_list(w, "errors", r.errors);
  write_list(w, "draining", r.draining);
  write_list(w, "cursor_held", r.cursor_held);
  w.end_object();
  return out;
}

}  // namespace kelno::trigger
