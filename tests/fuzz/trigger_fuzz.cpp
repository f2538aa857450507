// Trigger declarations. The input is a trigger's fields as a host or a pack
// gives them (JSON), or a whole stored record (its first byte the record
// format's version, 0x01). A trigger that builds is stored, read back and
// stored again: the typed read of its record (what a namespace's declaration
// list rebuilds every trigger with) gives the same trigger each time, with
// the same coherence verdict. A record read from the input, stored again,
// is a fixed point of the same read. The trigger each kept input gives is
// written down.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cal/builder/build_grain.hpp"
#include "core/grain/trigger.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

std::string dump(const std::optional<nlohmann::json>& value) { return value ? core::write_sorted(*value) : "-"; }

auto fields_of(const core::Trigger& t) {
  return std::make_tuple(t.kind, t.workflow, t.connector, t.connector_tool, t.scope, t.enabled, t.dedup_key,
                         t.interval_secs, t.cron, t.at_ms, dump(t.predicate), t.members, t.correlate, t.window_ms,
                         t.concurrency, t.catchup, dump(t.config), t.context_query, t.incoherence());
}

// The trigger read back from the record `t` is stored as, or none when it
// cannot be stored.
std::optional<core::Trigger> stored_and_read(const core::Trigger& t) {
  const auto record = core::serialize_grain(t);
  if (!record) return std::nullopt;
  const auto grain = core::deserialize_blob(record->bytes);
  FUZZ_CHECK(grain.has_value());
  auto back = core::to_trigger(*grain);
  FUZZ_CHECK(back.has_value());
  return std::move(*back);
}

std::string described(const core::Trigger& t) {
  const auto record = core::serialize_grain(t);
  std::string fields;
  if (record) (void)core::append_fields_json(fields, record->bytes);
  // The time the builder stamps is not the trigger's own.
  auto tree = core::parse_json(fields, core::DuplicateKeys::KeepLast);
  if (tree && tree->is_object()) {
    tree->erase("created_at");
    fields = core::write_sorted(*tree);
  }
  return fields + " incoherence " + t.incoherence().value_or("-");
}

void check_fixed_point(const core::Trigger& first) {
  const auto once = stored_and_read(first);
  fuzz::answer(once ? described(*once) : "not storable");
  if (!once) return;
  const auto twice = stored_and_read(*once);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(fields_of(*once) == fields_of(*twice));
  const auto a = core::serialize_grain(*once);
  const auto b = core::serialize_grain(*twice);
  FUZZ_CHECK(a.has_value() && b.has_value() && a->bytes == b->bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  if (size > 0 && data[0] == 0x01) {
    const auto grain = core::deserialize_blob(fuzz::as_bytes(data, size));
    if (!grain) return 0;
    const auto trigger = core::to_trigger(*grain);
    if (trigger) check_fixed_point(*trigger);
    return 0;
  }
  const auto fields = core::parse_json(fuzz::as_text(data, size), core::DuplicateKeys::KeepLast);
  if (!fields || !fields->is_object()) return 0;
  const auto built = cal::build_typed_grain("trigger", *fields);
  if (!built) {
    FUZZ_CHECK(built.error().code() == "VAL-E001");
    fuzz::answer("refused " + built.error().to_string());
    return 0;
  }
  const auto* trigger = std::get_if<core::Trigger>(&*built);
  FUZZ_CHECK(trigger != nullptr);
  check_fixed_point(*trigger);
  return 0;
}
