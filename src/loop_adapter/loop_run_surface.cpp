// The loop pass and the analyzer listing: the two surface calls that build
// an engine with its roster.

#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "llm/command/command_llm.hpp"
#include "llm/resolve.hpp"
#include "loop/analyzer/command_analyzer.hpp"
#include "loop/analyzer/roster.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/clock.hpp"
#include "loop_adapter/policy_file.hpp"
#include "loop_adapter/egress_guard.hpp"
#include "loop_adapter/loop_surface.hpp"
#include "loop/engine/lifecycle.hpp"

namespace kelno::loop_adapter {
namespace {

// A command leg wins over a model spec; neither leaves the leg empty.
SurfaceResult<std::unique_ptr<const llm::LlmBackend>> model_leg(const std::optional<std::string>& cmd,
                                                                const std::optional<std::string>& spec,
                                                                const LoopRunArgs& args) {
  // When both are given, the spec is not even resolved, so a bad spec goes unreported beside a
  // command.
  if (cmd) {
    auto made = llm::command::CommandLlm::create(*cmd);
    if (!made) return surface_failure<std::unique_ptr<const llm::LlmBackend>>(made.error());
    return std::unique_ptr<const llm::LlmBackend>(std::move(*made));
  }
  if (spec) {
    // These views point into the strings of args, which the caller keeps alive for the whole call.
    // Both legs share the same base URL and key variable.
    std::optional<std::string_view> base_url, key_env;
    if (args.base_url) base_url = *args.base_url;
    if (args.key_env) key_env = *args.key_env;
    auto made = llm::resolve_backend(*spec, base_url, key_env);
    if (!made) return surface_failure<std::unique_ptr<const llm::LlmBackend>>(made.error());
    return std::unique_ptr<const llm::LlmBackend>(std::move(*made));
  }
  // A null pointer is a success here, meaning no leg; loop_run tests for it before wrapping a leg.
  return std::unique_ptr<const llm::LlmBackend>();
}

}  // namespace

// Builds the engine completely (policy, model legs, extra analyzer, masking) before running it, so
// a failure in any of these ends the call with no pass started.
SurfaceResult<loop::RunResult> loop_run(const cal::KelnoFacade& facade, std::string_view actor,
                                        const LoopRunArgs& args) {
  // Running the loop writes for everyone: a bound principal needs the right
  // before anything is read.
  if (auto allowed = facade.check_verb(core::Verb::LoopRun, kLoopNamespace); !allowed) {
    return surface_failure<loop::RunResult>(allowed.error());
  }
  loop::Engine engine(loop::builtin_analyzers());
  if (args.policy_path) {
    KELNO_TRY(std::string text, read_policy_file(*args.policy_path));
    auto policy = loop::Policy::from_json(text);
    if (!policy) return surface_failure<loop::RunResult>(policy.error());
    engine = std::move(engine).with_policy(std::move(*policy));
  }
  KELNO_TRY(engine.llm, model_leg(args.llm_cmd, args.model, args));
  KELNO_TRY(engine.ground_llm, model_leg(args.ground_cmd, args.ground_model, args));
  if (args.analyzer_cmd) {
    auto analyzer = loop::CommandAnalyzer::create(*args.analyzer_cmd);
    if (!analyzer) return surface_failure<loop::RunResult>(analyzer.error());
    // The command analyzer joins the built-in roster at its end; it does not replace it.
    engine.analyzers.push_back(std::move(*analyzer));
  }
  const BorrowedSubstrate substrate(facade);
  // Declared outside the block below because the engine keeps a pointer to the view: inside the
  // block, the view would be destroyed before the run and the pointer would dangle.
  std::optional<PseudonymizedView> masked_view;
  if (args.pseudonymize_egress) {
    auto anon = PassPseudonymizer::create();
    // Without an anonymizer the pass ends here instead of going on with clear text.
    if (!anon) return surface_failure<loop::RunResult>(anon.error());
    std::shared_ptr<const PassPseudonymizer> shared = std::move(*anon);
    // An absent leg stays null, since the wrapper calls its inner backend without checking it.
    // Both wrappers and the view take the same anonymizer, so a value keeps one token across them.
    if (engine.llm) engine.llm = std::make_unique<PseudonymizingLlm>(std::move(engine.llm), shared);
    if (engine.ground_llm) engine.ground_llm = std::make_unique<PseudonymizingLlm>(std::move(engine.ground_llm), shared);
    masked_view.emplace(substrate, shared);
    // Only the command view is masked; the run below still gets the plain substrate.
    engine.command_view = &*masked_view;
  }
  auto now = now_ms();
  if (!now) return surface_failure<loop::RunResult>(std::move(now.error()));
  loop::RunOptions options;
  options.min_new = args.min_new;
  options.min_new_errors = args.min_new_errors;
  options.if_stale_ms = args.if_stale_ms;
  options.actor = std::string(actor);
  options.full_sweep = args.full_sweep;
  auto ran = engine.run(substrate, options, *now);
  if (!ran) return surface_failure<loop::RunResult>(ran.error());
  return std::move(*ran);
}

// Lists the built-in analyzers with the stored configuration laid over their manifests. An
// analyzer added to a single pass by command does not appear.
SurfaceResult<std::string> loop_analyzers(const cal::KelnoFacade& facade) {
  const BorrowedSubstrate substrate(facade, LoopRecordRights::Coverage);
  auto state = loop::load_persisted(substrate);
  if (!state) return surface_failure<std::string>(state.error());
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_array();
  for (const auto& analyzer : loop::builtin_analyzers()) {
    const loop::AnalyzerManifest& m = analyzer->manifest();
    const auto cfg = state->config.find(m.id);
    // Null when the state holds no entry for this analyzer, so the uses below test it first.
    const loop::AnalyzerConfig* c = cfg == state->config.end() ? nullptr : &cfg->second;
    std::string trust(loop::name(m.trust_class));
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : trust) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    w.begin_object();
    w.key("id").string(m.id);
    w.key("title").string(m.title);
    w.key("description").string(m.description);
    w.key("tier").string(loop::name(m.tier));
    w.key("trust_class").string(trust);
    w.key("default_on").boolean(m.default_on);
    // The condition tests whether a setting is stored, not what it says. With default_on true, a
    // stored false gives false, while a missing entry or an unset field gives true.
    w.key("enabled").boolean(c != nullptr && c->enabled ? *c->enabled : m.default_on);
    // The key is left out when no floor is stored, so readers must accept its absence.
    if (c != nullptr && c->severity_floor) w.key("severity_floor").string(loop::name(*c->severity_floor));
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace kelno::loop_adapter
