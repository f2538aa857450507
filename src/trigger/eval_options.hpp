#pragma once
// The options of one evaluation pass.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelno::trigger {

struct EvalOptions {
  // Written into a claim: "{host}/{pid}", the host from HOSTNAME, else
  // COMPUTERNAME, else "node" (a variable set to the empty text counts).
  std::string holder;
  // Only the declaration whose address equals this exactly.
  std::optional<std::string> only;
  std::chrono::milliseconds lease{300'000};
  // Most items a polling connector is asked for in one firing.
  std::uint64_t max_items = 100;
  std::uint64_t per_item_blob_budget = 16ull * 1024 * 1024;
  std::uint64_t per_response_blob_budget = 48ull * 1024 * 1024;
  // Count what would be claimed; claim, poll, start and journal nothing,
  // and record no first due instant or adoption either.
  bool dry_run = false;

  static EvalOptions defaults();
};

// "{host}/{pid}" as described above.
std::string default_holder();

}  // namespace kelno::trigger
