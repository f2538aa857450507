/*
 * Builds the fixed two-message request of the loop leg, settling the response format first and
 * placing it beside the messages.
 */
#include "llm/legs/model_legs.hpp"
#include "llm/toolcall/bodies.hpp"

namespace kelno::llm::toolcall {

core::Json build_body(std::string_view model, std::string_view system, std::string_view user, std::string_view op,
                      bool strict) {
  using core::Json;
  Json format{{"type", "json_object"}};
  if (strict) {
    // A strict request for an op without a schema is no error: format keeps the JSON mode value
    // set above.
    if (auto schema = legs::op_schema(op)) {
      format = Json{{"type", "json_schema"},
                    {"json_schema", {{"name", "loop"}, {"strict", true}, {"schema", std::move(*schema)}}}};
    }
  }
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::string(system)}});
  messages.push_back(Json{{"role", "user"}, {"content", std::string(user)}});
  return Json{{"model", std::string(model)}, {"messages", std::move(messages)}, {"response_format", std::move(format)},
              {"temperature", 0}};
}

}  // namespace kelno::llm::toolcall
