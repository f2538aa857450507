#include "py/grain_rows.hpp"

#include "core/grain/grain_type.hpp"

namespace kelno::py {

void write_field_map(core::JsonTextWriter& writer, const core::GrainFields& fields) {
  // The writer sorts the members of a value tree by key bytes.
  core::Json object = core::Json::object();
  for (const auto& [name, value] : fields) object[name] = value;
  writer.sorted(object);
}

void write_head_object(core::JsonTextWriter& writer, const core::DeserializedGrain& grain) {
  writer.begin_object();
  writer.key("fields");
  write_field_map(writer, grain.fields);
  writer.key("hash").string(grain.hash.to_hex());
  writer.end_object();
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
