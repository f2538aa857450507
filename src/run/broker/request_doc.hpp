#pragma once
// The two JSON request documents a broker reads. Every key is optional;
// null is absent for the keys that admit it; unknown keys are skipped; a
// known key given twice, a value of the wrong type or anything after the
// closing brace is an error (the JSON reader's message).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_error.hpp"

namespace kelno::run::broker {

struct EgressRequest {
  std::string url;
  std::string method;
  // Sorted by name; a name given twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<std::string> body_ref;
  std::optional<std::string> content_type;
  std::optional<std::string> credential;
  std::optional<std::string> response_mode;
};

struct BlobRequest {
  std::string uri;
};

core::JsonResult<EgressRequest> read_egress_request(std::string_view body);
core::JsonResult<BlobRequest> read_blob_request(std::string_view body);

}  // namespace kelno::run::broker
