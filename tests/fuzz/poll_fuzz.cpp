// A polling connector's answer, as the connector prints it. An answer that
// reads is written back in both of its forms (objects by name, and arrays by
// position) and each must read to the same items, cursor and flag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "trigger/connector/poll_response.hpp"
#include "fuzz_support.hpp"

using namespace kelno;
using trigger::PollResponse;

namespace {

core::Json optional_text(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(); }

core::Json by_name(const PollResponse& r) {
  core::Json items = core::Json::array();
  for (const auto& item : r.items) {
    core::Json blobs = core::Json::array();
    for (const auto& b : item.blobs)
      blobs.push_back(core::Json{{"b64", b.b64}, {"mime", optional_text(b.mime)}, {"filename", optional_text(b.filename)}});
    core::Json one = core::Json::object();
    one["id"] = item.id;
    one["payload"] = item.payload;
    one["blobs"] = std::move(blobs);
    items.push_back(std::move(one));
  }
  core::Json out = core::Json::object();
  out["items"] = std::move(items);
  out["cursor"] = optional_text(r.cursor);
  out["more"] = r.more;
  return out;
}

core::Json by_position(const PollResponse& r) {
  core::Json items = core::Json::array();
  for (const auto& item : r.items) {
    core::Json blobs = core::Json::array();
    for (const auto& b : item.blobs) {
      core::Json blob = core::Json::array();
      blob.push_back(b.b64);
      blob.push_back(optional_text(b.mime));
      blob.push_back(optional_text(b.filename));
      blobs.push_back(std::move(blob));
    }
    core::Json one = core::Json::array();
    one.push_back(item.id);
    one.push_back(item.payload);
    one.push_back(std::move(blobs));
    items.push_back(std::move(one));
  }
  core::Json out = core::Json::array();
  out.push_back(std::move(items));
  out.push_back(optional_text(r.cursor));
  out.push_back(r.more);
  return out;
}

void check_reads_back(const core::Json& written, const PollResponse& expected) {
  const auto text = core::write_sorted(written);
  const auto tree = core::parse_json(text, core::DuplicateKeys::Refuse);
  FUZZ_CHECK(tree.has_value());
  const auto again = trigger::connector::read_poll_response(*tree);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->cursor == expected.cursor && again->more == expected.more);
  FUZZ_CHECK(again->items.size() == expected.items.size());
  for (std::size_t i = 0; i < expected.items.size(); ++i) {
    FUZZ_CHECK(again->items[i].id == expected.items[i].id);
    FUZZ_CHECK(again->items[i].blobs == expected.items[i].blobs);
    FUZZ_CHECK(core::write_sorted(again->items[i].payload) == core::write_sorted(expected.items[i].payload));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto value = core::parse_json(fuzz::as_text(data, size), core::DuplicateKeys::Refuse);
  if (!value) return 0;
  const auto response = trigger::connector::read_poll_response(*value);
  if (!response) {
    FUZZ_CHECK(!response.error().empty());
    return 0;
  }
  check_reads_back(by_name(*response), *response);
  check_reads_back(by_position(*response), *response);
  return 0;
}
