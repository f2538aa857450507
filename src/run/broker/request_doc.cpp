/*
 * Turns a request body into a typed request by walking its JSON once with a cursor. Both readers
 * loop over the keys, store the ones they know, skip the rest and return the first error they
 * meet. What the values mean, such as which fields may stand together, is left to the code that
 * serves the request.
 */
#include "run/broker/request_doc.hpp"

#include "core/json/json_reader.hpp"

namespace kelno::run::broker {
namespace {

using core::JsonCursor;
using core::JsonResult;

// The null test comes first, and a string is read only when there was no null. An empty string
// therefore stays a present value, distinct from null.
JsonResult<std::optional<std::string>> nullable_string(JsonCursor& cursor) {
  auto null = cursor.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto s = cursor.read_string();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Header names differing in case stay separate keys here, since the map compares them exactly.
JsonResult<std::map<std::string, std::string>> string_map(JsonCursor& cursor) {
  std::map<std::string, std::string> out;
  if (auto b = cursor.begin_object(); !b) return std::unexpected(b.error());
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto value = cursor.read_string();
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
  return out;
}

}  // namespace

core::JsonResult<EgressRequest> read_egress_request(std::string_view body) {
  JsonCursor cursor(body);
  EgressRequest request;
  if (auto b = cursor.begin_object("struct EgressRequest"); !b) return std::unexpected(b.error());
  // One flag for each known key, indexed by the numbers passed to once() below, 0 for url up to 7
  // for response_mode. A further key needs its own index and a larger array.
  bool seen[8] = {};
  // Runs before the value is read and counts the key, not its value, so {"body": null, "body":
  // "x"} fails at the second key.
  auto once = [&](int i, std::string_view key) -> JsonResult<void> {
    if (seen[i]) return std::unexpected(cursor.error_at_last("duplicate field `" + std::string(key) + "`"));
    seen[i] = true;
    return {};
  };
  auto nullable_into = [&](std::optional<std::string>& slot) -> JsonResult<void> {
    auto v = nullable_string(cursor);
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return {};
  };
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& k = **key;
    // Starts as success. The branches leave their result here, and the single test after them
    // stops the loop on a failure.
    JsonResult<void> step;
    if (k == "url" || k == "method") {
      step = once(k == "url" ? 0 : 1, k);
      if (step) {
        auto s = cursor.read_string();
        if (!s) return std::unexpected(s.error());
        (k == "url" ? request.url : request.method) = std::move(*s);
      }
    } else if (k == "headers") {
      step = once(2, k);
      if (step) {
        auto m = string_map(cursor);
        if (!m) return std::unexpected(m.error());
        request.headers = std::move(*m);
      }
    } else if (k == "body") {
      step = once(3, k);
      if (step) step = nullable_into(request.body);
    } else if (k == "body_ref") {
      step = once(4, k);
      if (step) step = nullable_into(request.body_ref);
    } else if (k == "content_type") {
      step = once(5, k);
      if (step) step = nullable_into(request.content_type);
    } else if (k == "credential") {
      step = once(6, k);
      if (step) step = nullable_into(request.credential);
    } else if (k == "response_mode") {
      step = once(7, k);
      if (step) step = nullable_into(request.response_mode);
    } else {
      step = cursor.skip_value();
    }
    if (!step) return std::unexpected(step.error());
  }
  // The object has closed by now; this is what rejects text after it.
  if (auto f = cursor.finish(); !f) return std::unexpected(f.error());
  return request;
}

core::JsonResult<BlobRequest> read_blob_request(std::string_view body) {
  JsonCursor cursor(body);
  BlobRequest request;
  if (auto b = cursor.begin_object("struct BlobRequest"); !b) return std::unexpected(b.error());
  bool seen = false;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // An absent key leaves `uri` empty, the same as an empty string given for it.
    if (**key == "uri") {
      if (seen) return std::unexpected(cursor.error_at_last("duplicate field `uri`"));
      seen = true;
      auto s = cursor.read_string();
      if (!s) return std::unexpected(s.error());
      request.uri = std::move(*s);
    } else if (auto skipped = cursor.skip_value(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (auto f = cursor.finish(); !f) return std::unexpected(f.error());
  return request;
}

}  // namespace kelno::run::broker
