// Tool schemas and the values checked against them. The input is a schema
// and an instance, both JSON, split at the first line holding only "---".
// The subset check reads any schema; the instance check runs on schemas the
// subset check accepts, as it does when a tool is declared.
#include <cstddef>
#include <cstdint>

#include "core/json/json_reader.hpp"
#include "core/schema/instance_validator.hpp"
#include "core/schema/schema_validator.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [schema_text, instance_text] = fuzz::split_once(fuzz::as_text(data, size), "\n---\n");
  const auto schema = core::parse_json(schema_text, core::DuplicateKeys::KeepLast);
  if (!schema) return 0;
  if (const auto error = core::SchemaValidator::standard().validate(*schema)) {
    (void)error->to_string();
    return 0;
  }
  const auto instance = core::parse_json(instance_text, core::DuplicateKeys::KeepLast);
  if (!instance) return 0;
  if (const auto violation = core::validate_instance_rec(*instance, *schema)) (void)core::as_str(*violation);
  return 0;
}
