#include "trigger/item_intake.hpp"

#include "core/json/json_writer.hpp"
#include "core/text/decimal.hpp"
#include "core/text/trim.hpp"
#include "run/memread/execute.hpp"

namespace kelno::trigger {

std::optional<std::string> dedup_value(const PollItem& item, const std::vector<std::string>& pointers) {
  if (pointers.empty()) {
    if (core::is_blank(item.id)) return std::nullopt;
    return item.id;
  }
  std::string key;
  bool first = true;
  for (const auto& pointer : pointers) {
    const core::Json* found = run::memread::find_pointer(item.payload, pointer);
    if (found == nullptr) return std::nullopt;
    if (!first) key += '\x1f';
    first = false;
    if (found->is_string())
      key += found->get_ref<const std::string&>();
    else
      key += core::write_sorted(*found);
  }
  return key;
}

std::optional<std::string> rewrite_blob_refs(core::Json& payload, const std::vector<std::string>& references) {
  if (payload.is_array()) {
    for (auto& element : payload)
      if (auto error = rewrite_blob_refs(element, references)) return error;
    return std::nullopt;
  }
  if (!payload.is_object()) return std::nullopt;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    core::Json& value = it.value();
    if (it.key() == "blob" && value.is_string() && value.get_ref<const std::string&>().starts_with("@")) {
      const std::string rest = value.get_ref<const std::string&>().substr(1);
      const auto index = core::parse_unsigned_decimal(rest);
      if (!index || *index >= references.size())
        return "payload references blob \"@" + rest + "\" but the item carries " +
               std::to_string(references.size()) + " blob(s)";
      value = references[*index];
      continue;
    }
    if (auto error = rewrite_blob_refs(value, references)) return error;
  }
  return std::nullopt;
}

}  // namespace kelno::trigger
