#pragma once
// Items of work. Every trigger kind's items are PollItem values: a polled
// connector item, a grain that matched a memory predicate, a composite
// match, or the tick of a clocked trigger. The readers of a connector's
// answer live with the connectors.
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::trigger {

// One base64 attachment of a polled item.
struct PollBlob {
  std::string b64;
  std::optional<std::string> mime;
  std::optional<std::string> filename;
  friend bool operator==(const PollBlob&, const PollBlob&) = default;
};

struct PollItem {
  // The connector's identity of the item; possibly empty.
  std::string id;
  core::Json payload;  // null when absent
  // Referenced from the payload as {"blob": "@<position>"}.
  std::vector<PollBlob> blobs;
  friend bool operator==(const PollItem&, const PollItem&) = default;
};

// A connector's answer.
struct PollResponse {
  std::vector<PollItem> items;
  std::optional<std::string> cursor;  // null reads as none
  bool more = false;
  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

}  // namespace kelno::trigger
