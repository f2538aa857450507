/*
 * Builds a model provider from a spec such as "openai:name" or a bare model name. The spec is
 * split into a provider word and a model, with the word inferred from the name or the environment
 * when there is no colon, and `lookup` maps the word to a family. The family then decides which
 * base address and which API key, if any, are gathered from arguments and environment. Failures
 * come back as `LoopError` values, and the environment is read afresh on each call.
 */
#include "core/result.hpp"
#include "llm/provider/build_provider.hpp"

#include <cstdlib>

#include "core/anon/hmac.hpp"
#include "core/json/debug_quote.hpp"
#include "core/process/spawn.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "run/egress/loopback.hpp"

namespace kelno::llm::provider {
namespace {

// Several provider words share one family; "compat" and "gpt", for instance, both lead to OpenAi.
enum class Family : std::uint8_t { Anthropic, OpenAi, Ollama };

// Changes the letters A to Z and no other byte, so the result does not depend on the locale and
// UTF-8 sequences stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Set means: present, and its value valid UTF-8 (an empty value counts).
std::optional<std::string> env_value(std::string_view name) {
  // The view need not end in a zero byte, which `getenv` requires, hence the temporary string. The
  // value is copied below because a later change to the environment may invalidate the pointer.
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!core::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The name of the model outweighs the environment: "claude-x" gives Anthropic even if
// OPENAI_API_KEY is the one variable set. For other names the keys decide, Anthropic first when
// both are set.
Family infer(std::string_view spec) {
  const std::string lower = lower_ascii(spec);
  if (lower.starts_with("claude")) return Family::Anthropic;
  if (lower.starts_with("gpt")) return Family::OpenAi;
  // The digit keeps other names in "o" out: "o3" matches, "ollama" does not.
  if (lower.size() >= 2 && lower[0] == 'o' && lower[1] >= '0' && lower[1] <= '9') return Family::OpenAi;
  // A variable that is set but empty counts here too, so it can select the family and then make
  // `read_key` fail with "is empty".
  if (env_value("ANTHROPIC_API_KEY")) return Family::Anthropic;
  if (env_value("OPENAI_API_KEY")) return Family::OpenAi;
  return Family::Ollama;
}

LoopError empty_model() { return LoopError::llm("model: empty model name"); }

// Compares exactly, so the caller must pass the word trimmed and in lower case, as
// `build_provider` does.
std::expected<Family, LoopError> lookup(const std::string& word) {
  if (word == "anthropic" || word == "claude") return Family::Anthropic;
  if (word == "openai" || word == "gpt" || word == "compat" || word == "openai-compat") return Family::OpenAi;
  if (word == "ollama" || word == "local") return Family::Ollama;
  if (word == "vertex" || word == "vertexai") {
    return std::unexpected(LoopError::llm(
        "vertex support was not compiled into this build (it needs the optional build feature \"vertex\")"));
  }
  if (word == "openrouter") {
    return std::unexpected(LoopError::llm(
        "openrouter support was not compiled into this build (it needs the optional build feature \"openrouter\", "
        "off by default because a third-party router is an extra jurisdiction in the transfer path)"));
  }
  return std::unexpected(LoopError::llm("unknown provider " + core::quote_debug(word) +
                                        " (use anthropic|openai|ollama, or provider:model, or llm_cmd)"));
}

// A variable named by the caller wins over the provider's default. The error messages use this
// function too, so they name the variable that was really looked up.
std::string key_variable(std::optional<std::string_view> key_env, std::string_view provider) {
  if (key_env) return std::string(*key_env);
  return provider == "anthropic" || provider == "claude" ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY";
}

}  // namespace

bool sends_key_safely(std::string_view base) { return run::egress::secret_may_travel_to(base); }

std::expected<std::string, LoopError> read_key(std::optional<std::string_view> key_env, std::string_view provider) {
  const std::string name = key_variable(key_env, provider);
  // Done before the lookup, so a variable named by the caller is registered even if reading it
  // then fails. The default names are not registered here.
  if (key_env) core::proc::deny_env_var(name);
  auto value = env_value(name);
  if (!value) {
    return std::unexpected(LoopError::llm("$" + name +
                                          " is not set \xE2\x80\x94 export your API key (or name its variable with key_env=)"));
  }
  // Trimming serves the test alone: a value of blanks is refused, but an accepted key is returned
  // exactly as it was set.
  if (core::trim_white_space(*value).empty()) return std::unexpected(LoopError::llm("$" + name + " is empty"));
  return std::move(*value);
}

std::expected<Provider, LoopError> build_provider(std::string_view spec, std::optional<std::string_view> base_url,
                                                  std::optional<std::string_view> key_env) {
  std::string model;
  std::string word;
  // The first colon splits the spec, so "ollama:llama3:8b" gives the word "ollama" and the model
  // "llama3:8b". Without the prefix, "llama3:8b" would have "llama3" taken for a provider and
  // refused as unknown.
  if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
    model = std::string(core::trim_white_space(spec.substr(colon + 1)));
    if (model.empty()) return std::unexpected(empty_model());
    word = lower_ascii(core::trim_white_space(spec.substr(0, colon)));
  } else {
    const Family family = infer(spec);
    if (spec.empty()) return std::unexpected(empty_model());
    model = std::string(spec);
    // The inferred family is turned back into a word so that both branches pass through the same
    // `lookup` below.
    word = family == Family::Anthropic ? "anthropic" : family == Family::OpenAi ? "openai" : "ollama";
  }
  KELNO_TRY(const Family family, lookup(word));
  switch (family) {
    // The base is a constant in this branch; `base_url` is not consulted.
    case Family::Anthropic: {
      KELNO_TRY(std::string key, read_key(key_env, "anthropic"));
      return Provider(std::make_unique<Anthropic>(std::move(model), std::string(kAnthropicBase),
                                                  std::make_unique<StaticKey>(std::move(key))));
    }
    case Family::OpenAi: {
      std::string base;
      // The argument wins over the environment, and the environment over the built-in base. An
      // OPENAI_BASE_URL that is set but empty still counts as given and displaces the default.
      if (base_url) {
        base = std::string(*base_url);
      } else if (auto from_env = env_value("OPENAI_BASE_URL")) {
        base = std::move(*from_env);
      } else {
        base = std::string(kOpenAiBase);
      }
      KELNO_TRY(std::string key, read_key(key_env, "openai"));
      // A key goes only over TLS or to this machine; a schemeless base would
      // be sent as plain http.
      if (!sends_key_safely(base)) {
        // The destructor of a string does not clear its memory, so the key is overwritten before
        // this early return. The message names the variable, never its value.
        core::anon::wipe(key.data(), key.size());
        return std::unexpected(LoopError::llm("refusing to send $" + key_variable(key_env, "openai") +
                                              " over plain http to a non-loopback host (" + base +
                                              ") \xE2\x80\x94 use https"));
      }
      return Provider(std::make_unique<OpenAiCompat>(std::move(base), std::move(model),
                                                     std::make_unique<StaticKey>(std::move(key))));
    }
    // No key is read for this family, so `key_env` has no effect and a missing key is no obstacle.
    case Family::Ollama: {
      std::string host;
      if (base_url) {
        host = std::string(*base_url);
      } else if (auto from_env = env_value("OLLAMA_HOST")) {
        host = std::move(*from_env);
      } else {
        host = std::string(kOllamaHost);
      }
      return Provider(std::make_unique<Ollama>(std::move(host), std::move(model)));
    }
  }
  // Each case above returns, so this is reached only if `family` holds a value outside the
  // enumeration; it also keeps the function from ending without a result.
  return std::unexpected(LoopError::llm("unreachable provider family"));
}

}  // namespace kelno::llm::provider
