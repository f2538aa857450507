#include "run/lease/run_lease.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/err_run.hpp"
#include "store/kelno.hpp"

namespace kelno::run::lease {

namespace {

using run_core::RunError;

// The runs this process is driving, by memory and run id. A same-holder
// re-take of a live lease is only sound when no drive here still holds it:
// otherwise two drives in one process would run the same effects. Two
// handles of one process on one shared memory, under one principal, write
// the same holder, and each handle keeps its own claims; so the lease rows
// the drives here hold are kept too, by run id and exact text, each entered
// before the write that stores it and left after the one that replaces or
// deletes it: a row read from the store that a drive here holds is that
// drive's, whichever handle reads it. (Two memories would have to give one
// run id the same holder, fence and expiry to the millisecond for a row of
// one to be taken for the other's, and that only refuses a lease.)
class DrivingRuns {
 public:
  bool claim(const void* memory, std::string_view run_id) {
    std::lock_guard lock(mutex_);
    return runs_.emplace(memory, std::string(run_id)).second;
  }
  void drop(const void* memory, std::string_view run_id) {
    std::lock_guard lock(mutex_);
    runs_.erase({memory, std::string(run_id)});
  }
  void hold_row(std::string_view run_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    rows_.emplace(std::string(run_id), std::string(text));
  }
  void let_row(std::string_view run_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = rows_.find({std::string(run_id), std::string(text)});
    if (it != rows_.end()) rows_.erase(it);
  }
  bool row_held(std::string_view run_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    return rows_.contains({std::string(run_id), std::string(text)});
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<const void*, std::string>> runs_;
  std::multiset<std::pair<std::string, std::string>> rows_;
};

DrivingRuns& driving_runs() {
  static DrivingRuns runs;
  return runs;
}

// Each lease remembers the facade it was taken on, so that the claim can be
// dropped without it.
const void* memory_identity(const cal::KelnoFacade& facade) { return &facade; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string slot_key(std::string_view part, std::uint32_t n) {
  return "runslot:" + std::string(part) + ":" + std::to_string(n);
}

bool live_for(const std::optional<LeaseRow>& row, std::int64_t now_ms) { return row && row->until_ms > now_ms; }

}  // namespace

std::optional<LeaseRow> read_lease_row(std::string_view text) {
  auto parsed = core::parse_json(text, core::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& v = *parsed;
  auto holder = v.find("holder");
  auto fence = v.find("fence");
  auto until = v.find("until_ms");
  if (holder == v.end() || fence == v.end() || until == v.end()) return std::nullopt;
  if (!holder->is_string() || !fence->is_number_unsigned()) return std::nullopt;
  if (!until->is_number_integer()) return std::nullopt;
  LeaseRow row;
  row.holder = holder->get<std::string>();
  row.fence = fence->get<std::uint64_t>();
  if (until->is_number_unsigned()) {
    auto u = until->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    row.until_ms = static_cast<std::int64_t>(u);
  } else {
    row.until_ms = until->get<std::int64_t>();
  }
  return row;
}

std::string write_lease_row(const LeaseRow& row) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object()
      .key("holder")
      .string(row.holder)
      .key("fence")
      .unsigned_integer(row.fence)
      .key("until_ms")
      .integer(row.until_ms)
      .end_object();
  return out;
}

std::string default_node_id() {
  std::string host = env_text("HOSTNAME").or_else([] { return env_text("COMPUTERNAME"); }).value_or("node");
  return host + "/" + std::to_string(::getpid());
}

std::string holder_for(std::string_view principal, const std::optional<std::string>& node_id) {
  return std::string(principal) + "#" + (node_id ? *node_id : default_node_id());
}

std::optional<RunError> check_ttl(const std::optional<std::int64_t>& lease_ttl_ms) {
  if (!lease_ttl_ms || *lease_ttl_ms >= kMinTtlMs) return std::nullopt;
  return RunError::invalid_workflow(
      "the run lease is " + std::to_string(*lease_ttl_ms / 1000) + "s, below the " + std::to_string(kMinTtlMs / 1000) +
      "s floor — under it, ordinary scheduling jitter between renewals looks like a dead driver, and a takeover "
      "mid-flight is the failure the lease exists to prevent");
}

// ---- the lease ----

std::expected<RunLease, RunError> RunLease::acquire(const cal::KelnoFacade& facade, std::string_view run_id,
                                                    std::string holder, std::int64_t now_ms, std::int64_t ttl_ms) {
  const void* memory = memory_identity(facade);
  if (!driving_runs().claim(memory, run_id)) return std::unexpected(RunError::lease_driven_here(std::string(run_id)));
  RunLease lease;
  lease.driving_ = true;
  lease.run_id_ = std::string(run_id);
  lease.key_ = "runlease:" + std::string(run_id);
  lease.holder_ = std::move(holder);
  lease.ttl_ms_ = ttl_ms;
  lease.memory_ = memory;

  auto old = facade.with_store([&](store::Kelno& s) { return s.meta_get(lease.key_); });
  if (!old) return std::unexpected(err_run(old.error()));
  std::optional<LeaseRow> row = *old ? read_lease_row(**old) : std::nullopt;
  if (live_for(row, now_ms) && row->holder != lease.holder_) {
    return std::unexpected(RunError::lease_held(std::string(run_id), row->holder, row->until_ms, now_ms));
  }
  // The holder's own live row, held by a drive of another handle here.
  if (live_for(row, now_ms) && driving_runs().row_held(run_id, **old)) {
    return std::unexpected(RunError::lease_driven_here(std::string(run_id)));
  }
  LeaseRow next{lease.holder_, row ? row->fence + 1 : 1, now_ms + ttl_ms};
  lease.text_ = write_lease_row(next);
  driving_runs().hold_row(run_id, lease.text_);
  auto swapped = facade.with_store([&](store::Kelno& s) { return s.meta_cas(lease.key_, *old, lease.text_); });
  if (!swapped) return std::unexpected(err_run(swapped.error()));
  if (!*swapped) return std::unexpected(RunError::lease_lost(std::string(run_id)));
  lease.fence_ = next.fence;
  return lease;
}

RunLease::RunLease(RunLease&& other) noexcept
    : key_(std::move(other.key_)),
      run_id_(std::move(other.run_id_)),
      holder_(std::move(other.holder_)),
      text_(std::exchange(other.text_, {})),
      fence_(other.fence_),
      ttl_ms_(other.ttl_ms_),
      driving_(std::exchange(other.driving_, false)),
      memory_(other.memory_) {}

RunLease& RunLease::operator=(RunLease&& other) noexcept {
  if (this != &other) {
    forget_here();
    key_ = std::move(other.key_);
    run_id_ = std::move(other.run_id_);
    holder_ = std::move(other.holder_);
    text_ = std::exchange(other.text_, {});
    fence_ = other.fence_;
    ttl_ms_ = other.ttl_ms_;
    driving_ = std::exchange(other.driving_, false);
    memory_ = other.memory_;
  }
  return *this;
}

RunLease::~RunLease() { forget_here(); }

void RunLease::forget_here() {
  if (!driving_) return;
  driving_runs().drop(memory_, run_id_);
  if (!text_.empty()) driving_runs().let_row(run_id_, text_);
  driving_ = false;
}

RunResult RunLease::renew(const cal::KelnoFacade& facade, std::string_view run_id, std::int64_t now_ms) {
  std::string text = write_lease_row({holder_, fence_, now_ms + ttl_ms_});
  if (driving_) driving_runs().hold_row(run_id_, text);
  auto swapped = facade.with_store([&](store::Kelno& s) {
    return s.meta_cas(key_, std::optional<std::string>(text_), text);
  });
  const bool renewed = swapped && *swapped;
  if (driving_) driving_runs().let_row(run_id_, renewed ? text_ : text);
  if (!swapped) return std::unexpected(err_run(swapped.error()));
  if (!*swapped) return std::unexpected(RunError::lease_lost(std::string(run_id)));
  text_ = std::move(text);
  return {};
}

void RunLease::release(const cal::KelnoFacade& facade) {
  // The row is deleted before this drive stops holding it here.
  if (!text_.empty()) (void)facade.with_store([&](store::Kelno& s) { return s.meta_delete_if(key_, text_); });
  forget_here();
  text_.clear();
}

// ---- slots ----

std::expected<RunSlots, RunError> RunSlots::claim(const cal::KelnoFacade& facade, std::string_view run_id,
                                                  std::string_view principal, std::int64_t now_ms,
                                                  std::int64_t ttl_ms, const SlotCaps& caps) {
  RunSlots slots;
  slots.ttl_ms_ = ttl_ms;
  struct Scope {
    std::optional<std::uint32_t> cap;
    std::string part;
    std::string label;
  };
  const Scope scopes[] = {
      {caps.memory, "mem", "this memory"},
      {caps.principal, "principal:" + std::string(principal), "principal '" + std::string(principal) + "'"},
  };
  const std::string row_text = write_lease_row({std::string(run_id), 0, now_ms + ttl_ms});
  for (const Scope& scope : scopes) {
    if (!scope.cap) continue;
    bool held = false;
    for (std::uint32_t n = 0; n < *scope.cap && !held; ++n) {
      const std::string key = slot_key(scope.part, n);
      auto old = facade.with_store([&](store::Kelno& s) { return s.meta_get(key); });
      if (!old) {
        slots.release(facade);
        return std::unexpected(err_run(old.error()));
      }
      std::optional<LeaseRow> row = *old ? read_lease_row(**old) : std::nullopt;
      if (live_for(row, now_ms) && row->holder != run_id) continue;
      auto swapped = facade.with_store([&](store::Kelno& s) { return s.meta_cas(key, *old, row_text); });
      if (!swapped) {
        slots.release(facade);
        return std::unexpected(err_run(swapped.error()));
      }
      if (*swapped) {
        slots.held_.push_back({key, row_text});
        held = true;
      }
    }
    if (!held) {
      slots.release(facade);
      return std::unexpected(RunError::concurrency_cap_reached(*scope.cap, scope.label));
    }
  }
  return slots;
}

void RunSlots::renew(const cal::KelnoFacade& facade, std::string_view run_id, std::int64_t now_ms) {
  const std::string text = write_lease_row({std::string(run_id), 0, now_ms + ttl_ms_});
  for (Held& slot : held_) {
    auto swapped = facade.with_store([&](store::Kelno& s) {
      return s.meta_cas(slot.key, std::optional<std::string>(slot.text), text);
    });
    if (swapped && *swapped) slot.text = text;
  }
}

void RunSlots::release(const cal::KelnoFacade& facade) {
  for (const Held& slot : held_) {
    (void)facade.with_store([&](store::Kelno& s) { return s.meta_delete_if(slot.key, slot.text); });
  }
  held_.clear();
}

}  // namespace kelno::run::lease
