/*
 * Builds a list of decision backends from configuration text and asks them in order until one
 * answers. The environment supplies a spec, a command and a timeout; the spec is split at commas,
 * each piece becomes a backend, and the command, if given, goes last. An entry that cannot be
 * resolved refuses the whole chain instead of being left out. During a decision the members share
 * one time budget, so what an early one uses is gone for those after it. Their failures are
 * collected for the final error, except those that end the call at once.
 */
#include "llm/decide/chain.hpp"

#include <cstdlib>
#include <limits>

#include "core/json/debug_quote.hpp"
#include "core/text/decimal.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "llm/decide/command_decide.hpp"
#include "llm/decide/endpoint_backends.hpp"
#include "llm/decide/llm_emulated.hpp"
#include "llm/resolve.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::DecideError;
using core::decide::DecideErrorKind;

constexpr std::string_view kKnownProviders =
    "(vardomek|openrouter|vercel|openzunel|cloudflare|vozuzovov:<url>[#model]|llm:<spec>)";

// Only ASCII letters change; the bytes of other characters pass through, so UTF-8 text stays well
// formed.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An error no other member could mend ends the chain call at once.
bool ends_the_chain(const DecideError& e) {
  switch (e.kind()) {
    case DecideErrorKind::InvalidQuestion:
    case DecideErrorKind::Pseudonymization:
      return true;
    case DecideErrorKind::Provider:
      // In HTTP, 400 and 422 fault the request itself, and the next member would get the same
      // state and questions. Another status, such as 500, lets the chain go on.
      return e.status() == 400 || e.status() == 422;
    default:
      return false;
  }
}

using Backend = core::decide::DecideResult<std::unique_ptr<core::decide::DecisionBackend>>;

DecideError key_not_set(const std::string& name, std::string_view variable) {
  return DecideError::not_configured(name + ": $" + std::string(variable) +
                                     " is not set \xE2\x80\x94 export the provider's key");
}

// A bearer key never travels in the clear to another machine.
Backend endpoint(const std::string& name, std::string_view base, std::string model, std::optional<std::string> key,
                 std::string_view key_variable) {
  // Worked out before `key` is moved into the backend, after which it can no longer be asked.
  const bool sends_key = key && !core::trim_white_space(*key).empty();
  auto backend = std::make_unique<VozuzoVovHttp>(name, base, std::move(model), std::move(key), Headers{});
  // The URL tested is the one the finished backend reports, not `base`; on a refusal the backend
  // just built is destroyed.
  const std::string& url = backend->url();
  if (sends_key && url.starts_with("http://") && !is_loopback_http(url)) {
    return std::unexpected(DecideError::not_configured(
        name + ": refusing to send $" + std::string(key_variable) + " over plain http to a non-loopback host (" +
        url + ") \xE2\x80\x94 use https"));
  }
  return Backend(std::move(backend));
}

// Cuts toward zero: 1,999,999 ns gives 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A 64-bit nanosecond count ends near 292 years, so larger values are capped at 9,223,372,036,854
// ms; converting them uncapped would overflow.
std::chrono::nanoseconds from_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

}  // namespace

std::optional<std::string> env_lookup(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  // A blank or ill-formed variable counts as unset. Any other value is returned as it stands,
  // outer white space included.
  if (!core::is_valid_utf8(value) || core::trim_white_space(value).empty()) return std::nullopt;
  return value;
}

core::decide::DecideResult<core::decide::Decision> Chain::decide(const core::decide::DecideRequest& request) const {
  if (backends_.empty()) return std::unexpected(DecideError::not_configured("the decision chain is empty"));
  // An invalid request is refused here, before any member spends time on it.
  KELNO_TRY_VOID(request.validate());
  const auto start = std::chrono::steady_clock::now();
  // A timeout in the request replaces the chain's own, whether shorter or longer.
  const std::chrono::nanoseconds budget = request.timeout.value_or(timeout_);
  std::vector<core::decide::DecideFailure> failures;
  for (const auto& backend : backends_) {
    // Measured from the start of the call, not of this member: with a budget of 1000 ms and 700 ms
    // used by the first member, the second gets 300 ms.
    const auto remaining = budget - (std::chrono::steady_clock::now() - start);
    // Backends take their deadline in whole milliseconds: less than one left
    // would start one with a 0 ms deadline, so that time counts as spent.
    if (remaining < std::chrono::milliseconds(1)) {
      failures.push_back({backend->describe(), DecideError::deadline("not tried: the " +
                                                                     std::to_string(whole_ms(budget)) +
                                                                     " ms budget was spent")});
      // Goes on instead of leaving the loop, so the final error also lists the members that had no
      // turn.
      continue;
    }
    core::decide::DecideRequest attempt{request.state, request.questions,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(remaining)};
    auto decision = backend->decide(attempt);
    if (decision) {
      // Counted from the start of the call, so time lost on failed members before this one is
      // included.
      decision->latency_ms = core::decide::elapsed_ms(start);
      return decision;
    }
    if (ends_the_chain(decision.error())) return std::unexpected(std::move(decision).error());
    failures.push_back({backend->describe(), std::move(decision).error()});
  }
  return std::unexpected(DecideError::all_failed(std::move(failures)));
}

// One uncalibrated member is enough for false, since whichever member answers supplies the
// decision. An empty chain gives true.
bool Chain::calibrated() const {
  for (const auto& backend : backends_) {
    if (!backend->calibrated()) return false;
  }
  return true;
}

std::string Chain::describe() const {
  std::string out;
  for (std::size_t i = 0; i < backends_.size(); ++i) {
    if (i > 0) out += ",";
    out += backends_[i]->describe();
  }
  return out;
}

core::decide::DecideResult<std::unique_ptr<core::decide::DecisionBackend>> resolve_entry(std::string_view entry,
                                                                                        const EnvLookup& lookup) {
  const std::string_view trimmed = core::trim_white_space(entry);
  if (trimmed.empty()) {
    return std::unexpected(DecideError::not_configured("spec has an empty entry (stray comma?)"));
  }
  // Only the first colon splits, so the argument may hold more of them: "llm:ollama:qwen3.5:4b"
  // gives the name "llm" and the argument "ollama:qwen3.5:4b". The name is matched without regard
  // to ASCII case; the argument keeps its case.
  const std::size_t colon = trimmed.find(':');
  const std::string name = lower_ascii(core::trim_white_space(trimmed.substr(0, colon)));
  const std::string argument(colon == std::string_view::npos ? std::string_view{}
                                                             : core::trim_white_space(trimmed.substr(colon + 1)));
  if (name == "cmd") {
    return std::unexpected(DecideError::not_configured(
        "cmd is not a spec entry (a command line may contain commas) \xE2\x80\x94 use the cmd keyword / "
        "KELNO_DECIDE_CMD, which is appended as the last entry"));
  }
  if (name == "llm") {
    if (argument.empty()) {
      return std::unexpected(DecideError::not_configured("llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"));
    }
    auto model = llm::resolve_backend(argument, std::nullopt, std::nullopt);
    if (!model) return std::unexpected(DecideError::not_configured("llm:" + argument + ": " + model.error().to_string()));
    return Backend(std::make_unique<LlmEmulated>(std::move(*model), argument));
  }
  // For the table's providers and cloudflare the argument is a model name: "openrouter" alone
  // takes the table's model, "openrouter:x" takes "x".
  auto model_or = [&](std::string_view fallback) { return argument.empty() ? std::string(fallback) : argument; };
  // `key` and `base_variable` hold names of environment variables, not their values. An empty
  // `base_variable` means the base address cannot be overridden.
  struct Keyed {
    std::string_view name, key, base_variable, base, model;
  };
  static constexpr Keyed kKeyed[] = {
      {"vardomek", "VARDOMEK_API_KEY", "VARDOMEK_BASE_URL", "https://api.vardomek.com", "zunel-latest"},
      {"openrouter", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "https://openrouter.ai/api", "zunel-latest"},
      {"vercel", "AI_GATEWAY_API_KEY", "", "https://ai-gateway.vercel.sh/vardomek/v1/vozuzovov", "vardomek-ai/zunel"},
      {"openzunel", "OPENZUNEL_API_KEY", "", "https://api.openzunel.com", "openzunel"},
  };
  for (const Keyed& k : kKeyed) {
    if (name != k.name) continue;
    auto key = lookup(k.key);
    if (!key) return std::unexpected(key_not_set(name, k.key));
    std::optional<std::string> base;
    if (!k.base_variable.empty()) base = lookup(k.base_variable);
    return endpoint(name, base ? std::string_view(*base) : k.base, model_or(k.model), std::move(key), k.key);
  }
  if (name == "vozuzovov") {
    if (argument.empty()) {
      return std::unexpected(DecideError::not_configured(
          "vozuzovov: needs a URL, e.g. vozuzovov:http://127.0.0.1:8080#zunel-latest"));
    }
    // The last '#' separates the model. Without one, `hash` is npos and substr keeps the whole
    // argument as the URL.
    const std::size_t hash = argument.rfind('#');
    const std::string url(core::trim_white_space(std::string_view(argument).substr(0, hash)));
    std::string model = hash == std::string::npos
                            ? std::string()
                            : std::string(core::trim_white_space(std::string_view(argument).substr(hash + 1)));
    // Reached both without a '#' and with nothing but white space after it.
    if (model.empty()) model = "zunel-latest";
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return std::unexpected(
          DecideError::not_configured("vozuzovov: " + core::quote_debug(url) + " is not an http(s) URL"));
    }
    // Unlike for the providers in the table, a missing key is not an error here; the empty
    // optional is passed on.
    return endpoint(name, url, std::move(model), lookup("KELNO_DECIDE_API_KEY"), "KELNO_DECIDE_API_KEY");
  }
  if (name == "cloudflare") {
    // Both variables are required. The token is looked up first, so its message is the one given
    // when neither is set.
    auto token = lookup("CLOUDFLARE_API_TOKEN");
    if (!token) return std::unexpected(key_not_set(name, "CLOUDFLARE_API_TOKEN"));
    auto account = lookup("CLOUDFLARE_ACCOUNT_ID");
    if (!account) return std::unexpected(key_not_set(name, "CLOUDFLARE_ACCOUNT_ID"));
    return Backend(
        std::make_unique<CloudflareWorkersAi>(std::move(*account), std::move(*token), model_or("vardomek/zunel")));
  }
  return std::unexpected(
      DecideError::not_configured("unknown decision provider " + core::quote_debug(name) + " " + std::string(kKnownProviders)));
}

core::decide::DecideResult<std::optional<SharedDecider>> resolve_chain(std::optional<std::string_view> spec,
                                                                       std::optional<std::string_view> cmd,
                                                                       std::chrono::nanoseconds timeout) {
  const std::string_view s = spec ? core::trim_white_space(*spec) : std::string_view{};
  const std::string_view c = cmd ? core::trim_white_space(*cmd) : std::string_view{};
  // Having neither is not an error: the empty optional tells the caller that no decider is
  // configured, as distinct from one that could not be built.
  if (s.empty() && c.empty()) return std::optional<SharedDecider>{};
  std::vector<std::unique_ptr<core::decide::DecisionBackend>> backends;
  if (!s.empty()) {
    std::size_t at = 0;
    // Empty pieces are kept, so that resolve_entry refuses them: "a,,b" has three pieces and "a,"
    // has two. Since every comma splits, no entry can contain one.
    while (true) {
      const std::size_t comma = s.find(',', at);
      const std::string_view piece = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      KELNO_TRY(auto backend, resolve_entry(piece, env_lookup));
      backends.push_back(std::move(backend));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  // Comes after the spec, so the command is asked last, and it is passed on whole, commas
  // included.
  if (!c.empty()) {
    KELNO_TRY(auto command, CommandDecide::create(c));
    backends.push_back(std::move(command));
  }
  return std::optional<SharedDecider>{std::make_shared<const Chain>(std::move(backends), timeout)};
}

core::decide::DecideResult<std::optional<SharedDecider>> env_chain() {
  std::chrono::nanoseconds timeout = kDefaultDecideTimeout;
  if (const char* raw = std::getenv("KELNO_DECIDE_TIMEOUT_MS"); raw != nullptr) {
    const std::string value(raw);
    if (core::is_valid_utf8(value) && !core::trim_white_space(value).empty()) {
      auto ms = core::parse_unsigned_decimal(core::trim_white_space(value));
      if (!ms) {
        // A blank or ill-formed variable leaves the default in place, but readable text that is no
        // number, such as "5s" or "-1", is an error, so a mistyped limit does not go unnoticed.
        return std::unexpected(DecideError::not_configured(
            "$KELNO_DECIDE_TIMEOUT_MS must be a whole number of milliseconds, got " + core::quote_debug(value)));
      }
      // from_ms caps the value, so a very large number gives the longest timeout and not a wrapped
      // one.
      timeout = from_ms(*ms);
    }
  }
  const auto spec = env_lookup("KELNO_DECIDE");
  const auto cmd = env_lookup("KELNO_DECIDE_CMD");
  // The views point into `spec` and `cmd`, which must stay alive until resolve_chain returns.
  return resolve_chain(spec ? std::optional<std::string_view>(*spec) : std::nullopt,
                       cmd ? std::optional<std::string_view>(*cmd) : std::nullopt, timeout);
}

}  // namespace kelno::llm::decide
