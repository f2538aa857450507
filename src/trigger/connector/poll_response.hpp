#pragma once
// The readers of a connector's answer.
//
//   PollResponse  {"items": [PollItem], "cursor": string|null, "more": bool}
//   PollItem      {"id": string, "payload": any, "blobs": [PollBlob]}
//   PollBlob      {"b64": string, "mime": string|null, "filename": string|null}
//
// Absent keys take their defaults (empty list, none, false, empty text,
// null); keys not named here are ignored. Each record may also come as an
// array read by position in the order above; missing trailing entries take
// their defaults, surplus entries are refused. A connector's output reaches
// these readers as a parsed value, whose objects hold each key once.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "trigger/poll_item.hpp"

namespace kelno::trigger::connector {

// The JSON reader's message for the first fault.
std::expected<PollBlob, std::string> read_poll_blob(const core::Json& value);
std::expected<PollItem, std::string> read_poll_item(const core::Json& value);
std::expected<PollResponse, std::string> read_poll_response(const core::Json& value);

}  // namespace kelno::trigger::connector
