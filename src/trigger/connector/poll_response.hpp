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
// their defaults, surplus entries are refused. A key of a record given twice
// is refused ("duplicate field `k`"); only the reader of the connector's
// text can see that, since a parsed value holds each key once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "trigger/poll_item.hpp"

namespace kelno::trigger::connector {

// The JSON reader's message for the first fault.
std::expected<PollBlob, std::string> read_poll_blob(const core::Json& value);
std::expected<PollItem, std::string> read_poll_item(const core::Json& value);
std::expected<PollResponse, std::string> read_poll_response(const core::Json& value);
// The answer as the connector printed it (one JSON value, white space
// around it allowed); messages end with " at line L column C".
std::expected<PollResponse, std::string> read_poll_response_text(std::string_view text);

}  // namespace kelno::trigger::connector
