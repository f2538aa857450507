#include "llm/decide/chain.hpp"

#include <cstdlib>
#include <limits>

#include "core/json/debug_quote.hpp"
#include "core/text/decimal.hpp"
#include "core/text/trim.hpp"
#include "llm/decide/command_decide.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::DecideError;
using core::decide::DecideErrorKind;

constexpr std::string_view kKnownProviders =
    "(vardomek|openrouter|vercel|openzunel|cloudflare|vozuzovov:<url>[#model]|llm:<spec>)";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// An error no other member could mend ends the chain call at once.
bool ends_the_chain(const DecideError& e) {
  switch (e.kind()) {
    case DecideErrorKind::InvalidQuestion:
    case DecideErrorKind::Pseudonymization:
      return true;
    case DecideErrorKind::Provider:
      return e.status() == 400 || e.status() == 422;
    default:
      return false;
  }
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::chrono::nanoseconds from_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

}  // namespace

std::optional<std::string> env_lookup(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value) || core::trim_white_space(value).empty()) return std::nullopt;
  return value;
}

core::decide::DecideResult<core::decide::Decision> Chain::decide(const core::decide::DecideRequest& request) const {
  if (backends_.empty()) return std::unexpected(DecideError::not_configured("the decision chain is empty"));
  KELNO_TRY_VOID(request.validate());
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds budget = request.timeout.value_or(timeout_);
  std::vector<core::decide::DecideFailure> failures;
  for (const auto& backend : backends_) {
    const auto remaining = budget - (std::chrono::steady_clock::now() - start);
    if (remaining <= std::chrono::nanoseconds::zero()) {
      failures.push_back({backend->describe(), DecideError::deadline("not tried: the " +
                                                                     std::to_string(whole_ms(budget)) +
                                                                     " ms budget was spent")});
      continue;
    }
    core::decide::DecideRequest attempt{request.state, request.questions,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(remaining)};
    auto decision = backend->decide(attempt);
    if (decision) {
      decision->latency_ms = core::decide::elapsed_ms(start);
      return decision;
    }
    if (ends_the_chain(decision.error())) return std::unexpected(std::move(decision).error());
    failures.push_back({backend->describe(), std::move(decision).error()});
  }
  return std::unexpected(DecideError::all_failed(std::move(failures)));
}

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
  (void)lookup;
  const std::string_view trimmed = core::trim_white_space(entry);
  if (trimmed.empty()) {
    return std::unexpected(DecideError::not_configured("--decide has an empty entry (stray comma?)"));
  }
  const std::size_t colon = trimmed.find(':');
  const std::string name = lower_ascii(core::trim_white_space(trimmed.substr(0, colon)));
  const std::string argument(colon == std::string_view::npos ? std::string_view{}
                                                             : core::trim_white_space(trimmed.substr(colon + 1)));
  if (name == "cmd") {
    return std::unexpected(DecideError::not_configured(
        "cmd is not a --decide entry (a command line may contain commas) \xE2\x80\x94 use --decide-cmd / "
        "KELNO_DECIDE_CMD, which is appended as the last entry"));
  }
  if (name == "llm") {
    if (argument.empty()) {
      return std::unexpected(DecideError::not_configured("llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"));
    }
    return std::unexpected(DecideError::not_configured(
        "llm:" + argument + ": this build has no LLM provider clients to emulate the protocol with \xE2\x80\x94 use "
        "--decide-cmd / KELNO_DECIDE_CMD"));
  }
  if (name == "vardomek" || name == "openrouter" || name == "vercel" || name == "openzunel" || name == "cloudflare" ||
      name == "vozuzovov") {
    return std::unexpected(DecideError::not_configured(
        name + ": this build has no HTTP decision backends \xE2\x80\x94 use --decide-cmd / KELNO_DECIDE_CMD"));
  }
  return std::unexpected(
      DecideError::not_configured("unknown decision provider " + core::quote_debug(name) + " " + std::string(kKnownProviders)));
}

core::decide::DecideResult<std::optional<SharedDecider>> resolve_chain(std::optional<std::string_view> spec,
                                                                       std::optional<std::string_view> cmd,
                                                                       std::chrono::nanoseconds timeout) {
  const std::string_view s = spec ? core::trim_white_space(*spec) : std::string_view{};
  const std::string_view c = cmd ? core::trim_white_space(*cmd) : std::string_view{};
  if (s.empty() && c.empty()) return std::optional<SharedDecider>{};
  std::vector<std::unique_ptr<core::decide::DecisionBackend>> backends;
  if (!s.empty()) {
    std::size_t at = 0;
    while (true) {
      const std::size_t comma = s.find(',', at);
      const std::string_view piece = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      KELNO_TRY(auto backend, resolve_entry(piece, env_lookup));
      backends.push_back(std::move(backend));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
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
    if (valid_utf8(value) && !core::trim_white_space(value).empty()) {
      auto ms = core::parse_unsigned_decimal(core::trim_white_space(value));
      if (!ms) {
        return std::unexpected(DecideError::not_configured(
            "$KELNO_DECIDE_TIMEOUT_MS must be a whole number of milliseconds, got " + core::quote_debug(value)));
      }
      timeout = from_ms(*ms);
    }
  }
  const auto spec = env_lookup("KELNO_DECIDE");
  const auto cmd = env_lookup("KELNO_DECIDE_CMD");
  return resolve_chain(spec ? std::optional<std::string_view>(*spec) : std::nullopt,
                       cmd ? std::optional<std::string_view>(*cmd) : std::nullopt, timeout);
}

}  // namespace kelno::llm::decide
