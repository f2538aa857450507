// The replay surface: the built-in roster under the host policy, resolved
// at the loop clock over a substrate borrowing the facade.
#include "loop_adapter/loop_replay_surface.hpp"

#include "loop/analyzer/roster.hpp"
#include "loop/replay/replay.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/clock.hpp"
#include "loop_adapter/policy_file.hpp"

namespace kelno::loop_adapter {

// The policy, the clock and the request are settled in that order before the replay starts, and
// the first failure is returned.
SurfaceResult<std::string> loop_replay(const cal::KelnoFacade& facade, loop::ReplayRequest request,
                                       const std::optional<std::string>& policy_path) {
  loop::Engine engine(loop::builtin_analyzers());
  if (policy_path) {
    auto text = read_policy_file(*policy_path);
    if (!text) return std::unexpected(std::move(text).error());
    auto policy = loop::Policy::from_json(*text);
    if (!policy) return std::unexpected(SurfaceError(std::move(policy).error()));
    // The engine is moved through with_policy and assigned back; without a policy path it keeps
    // the policy it was constructed with.
    engine = std::move(engine).with_policy(std::move(*policy));
  }
  auto now = now_ms();
  if (!now) return std::unexpected(SurfaceError(std::move(now).error()));
  // Resolving consumes the request, so only the resolved pair may be used from here on.
  auto resolved = std::move(request).resolve(*now);
  if (!resolved) return std::unexpected(SurfaceError(std::move(resolved).error()));
  // The substrate only borrows the facade, which must therefore outlive the replay.
  const BorrowedSubstrate substrate(facade);
  auto report = loop::replay(engine, substrate, std::move(resolved->first), resolved->second);
  if (!report) return std::unexpected(SurfaceError(std::move(report).error()));
  return loop::write_replay_report(*report);
}

}  // namespace kelno::loop_adapter
