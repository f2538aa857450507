#pragma once
// The run lease and the concurrency slots: meta rows written by
// compare-and-set that let one driver at a time advance a run and cap how
// many runs execute at once. Nothing is locked across calls; a driver that
// dies leaves rows that simply expire.
//
// Rows are released by compare-and-delete of the exact text last written, so
// a driver whose lease was taken over never deletes its successor's row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::lease {

using RunResult = std::expected<void, run_core::RunError>;

// The text of both kinds of rows: {"holder":…,"fence":…,"until_ms":…}.
struct LeaseRow {
  std::string holder;
  std::uint64_t fence = 0;
  std::int64_t until_ms = 0;
};
// Members in any order, others ignored; none when the text is unusable.
std::optional<LeaseRow> read_lease_row(std::string_view text);
std::string write_lease_row(const LeaseRow& row);

inline constexpr std::int64_t kDefaultTtlMs = 600000;
inline constexpr std::int64_t kMinTtlMs = 5000;

// "{principal}#{node}", the node being `node_id` or default_node_id().
std::string holder_for(std::string_view principal, const std::optional<std::string>& node_id);
// "{host}/{pid}": HOSTNAME, else COMPUTERNAME, else "node".
std::string default_node_id();

class RunLease {
 public:
  // Refuses (RUN-E021) a live row of another holder, or of this holder
  // while another driver in this process holds the run.
  static std::expected<RunLease, run_core::RunError> acquire(const cal::KelnoFacade& facade,
                                                             std::string_view run_id, std::string holder,
                                                             std::int64_t now_ms, std::int64_t ttl_ms);
  RunLease(RunLease&&) noexcept;
  RunLease& operator=(RunLease&&) noexcept;
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;
  ~RunLease();

  // RUN-E021 when the row is no longer the text last written.
  RunResult renew(const cal::KelnoFacade& facade, std::string_view run_id, std::int64_t now_ms);
  // Deletes the row when it still holds the text last written; failures are
  // ignored. The lease is empty afterwards.
  void release(const cal::KelnoFacade& facade);

  std::uint64_t fence() const { return fence_; }
  const std::string& row_text() const { return text_; }
  const std::string& key() const { return key_; }
  std::int64_t ttl_ms() const { return ttl_ms_; }

 private:
  RunLease() = default;
  // Ends this drive's claim on the run here and its hold of the row's text.
  void forget_here();
  std::string key_;
  std::string run_id_;
  std::string holder_;
  std::string text_;
  std::uint64_t fence_ = 0;
  std::int64_t ttl_ms_ = 0;
  bool driving_ = false;  // holds this process's claim on the run id
  const void* memory_ = nullptr;
};

struct SlotCaps {
  std::optional<std::uint32_t> memory;
  std::optional<std::uint32_t> principal;
};

class RunSlots {
 public:
  RunSlots() = default;
  static std::expected<RunSlots, run_core::RunError> claim(const cal::KelnoFacade& facade, std::string_view run_id,
                                                           std::string_view principal, std::int64_t now_ms,
                                                           std::int64_t ttl_ms, const SlotCaps& caps);
  // Failures are ignored: such a slot is simply no longer renewed.
  void renew(const cal::KelnoFacade& facade, std::string_view run_id, std::int64_t now_ms);
  void release(const cal::KelnoFacade& facade);

  struct Held {
    std::string key;
    std::string text;
  };
  const std::vector<Held>& held() const { return held_; }

 private:
  std::vector<Held> held_;
  std::int64_t ttl_ms_ = 0;
};

// "the run lease is {}s, below the 5s floor — …" as RUN-E019, or nothing.
std::optional<run_core::RunError> check_ttl(const std::optional<std::int64_t>& lease_ttl_ms);

}  // namespace kelno::run::lease
