#include "py/grain_rows.hpp"

#include <algorithm>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/grain/grain_type.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"

namespace kelno::py {

void write_field_map(core::JsonTextWriter& writer, const core::GrainFields& fields) {
  // Members in byte order of their names, as a value tree's object would be
  // written, without copying the values into one.
  std::vector<const core::GrainFields::value_type*> members;
  members.reserve(fields.size());
  for (const auto& member : fields) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  writer.begin_object();
  for (const auto* member : members) {
    writer.key(member->first);
    writer.sorted(member->second);
  }
  writer.end_object();
}

void write_head_object(core::JsonTextWriter& writer, const core::DeserializedGrain& grain) {
  writer.begin_object();
  writer.key("fields");
  write_field_map(writer, grain.fields);
  writer.key("hash").string(grain.hash.to_hex());
  writer.end_object();
}

namespace {

// `{"fields":…,"hash":"…"` of a record, the object left open; false, with
// `out` as it was, unless the record decodes and hashes to `address`.
bool open_record_object(std::string& out, std::span<const std::uint8_t> record, const core::Hash& address) {
  const core::Sha256Digest computed =
      core::sha256(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  if (computed != address.bytes()) return false;
  const std::size_t mark = out.size();
  out.append("{\"fields\":");
  if (!core::append_fields_json(out, record)) {
    out.resize(mark);
    return false;
  }
  // The address as its hexadecimal text, which needs no escaping.
  out.append(",\"hash\":\"");
  core::append_lower_hex(out, computed);
  out.push_back('"');
  return true;
}

}  // namespace

bool write_head_record(std::string& out, std::span<const std::uint8_t> record, const core::Hash& address) {
  if (!open_record_object(out, record, address)) return false;
  out.push_back('}');
  return true;
}

bool write_scored_record(std::string& out, std::span<const std::uint8_t> record, const core::Hash& address,
                         double score) {
  if (!open_record_object(out, record, address)) return false;
  // A record that decodes names a known kind in its third byte.
  const core::GrainTypeMeta* kind = core::registry::by_type_code(record[2]);
  out.append(",\"score\":");
  core::JsonTextWriter(out).floating(score);
  out.append(",\"type\":");
  core::JsonTextWriter(out).string(kind->name);
  out.push_back('}');
  return true;
}

void write_grain_row(core::JsonTextWriter& writer, const core::DeserializedGrain& grain,
                     std::optional<double> score) {
  writer.begin_object();
  writer.key("fields");
  write_field_map(writer, grain.fields);
  writer.key("hash").string(grain.hash.to_hex());
  if (score) writer.key("score").floating(*score);
  writer.key("type").string(core::as_str(grain.grain_type));
  writer.end_object();
}

}  // namespace kelno::py
