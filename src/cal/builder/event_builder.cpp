// The event kind step: one transcript turn. `content` is required; `role`
// must be one of the four exact spellings when it is a string; content
// blocks and token usage, when present (null included), must read.
#include "cal/builder/kind_builders.hpp"
#include "core/json/debug_quote.hpp"

namespace kelno::cal {
namespace {

std::unexpected<core::KelnoError> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

}  // namespace

core::Result<core::Event> build_event_from_json(const Fields& fields) {
  KELNO_TRY(std::string content, require_text(fields, "content", "event"));
  core::Event e(std::move(content));
  e.subject = read_text(fields, "subject");
  e.object = read_text(fields, "object");
  if (auto role = read_text(fields, "role")) {
    e.role = core::parse_role(*role);
    if (!e.role)
      return refuse("event 'role' must be user, assistant, system, or tool, got " + core::quote_debug(*role));
  }
  e.session_id = read_text(fields, "session_id");
  e.parent_message_id = read_text(fields, "parent_message_id");
  if (const auto* blocks = find_key(fields, "content_blocks")) {
    auto read = core::content_blocks_from_json(*blocks);
    if (!read) return refuse("event 'content_blocks' invalid: " + read.error());
    e.content_blocks = std::move(*read);
  }
  e.model_id = read_text(fields, "model_id");
  e.stop_reason = read_text(fields, "stop_reason");
  if (const auto* usage = find_key(fields, "token_usage")) {
    auto read = core::token_usage_from_json(*usage);
    if (!read) return refuse("event 'token_usage' invalid: " + read.error());
    e.token_usage = *read;
  }
  // Already checked before the dispatch: a string here is a valid run id.
  e.run_id = read_text(fields, "run_id");
  return e;
}

}  // namespace kelno::cal
