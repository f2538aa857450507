/*
 * Checks how a model spec such as "openai:gpt-4o" becomes a client: build_provider chooses the
 * family, model, endpoint and key from the spec, the optional base and key variable, and the
 * environment. The environment is process-wide state that decides many results, so each test that
 * builds a provider first creates a CleanEnv and then sets just the variables it needs. describe()
 * reduces a built client to plain strings, and error_of() does the same for a refusal. The last
 * tests cover the resolve functions on top and the credential helpers.
 */
#include <gtest/gtest.h>

#include "core/process/spawn.hpp"
#include "llm/provider/build_provider.hpp"
#include "llm/resolve.hpp"
#include "llm/support/scoped_env.hpp"

namespace kelno::llm::provider {
namespace {

using testing::ScopedEnv;

// Neither key variable nor endpoint variable set.
struct CleanEnv : ScopedEnv {
  // Without this, keys or endpoints on the developer's machine would change which family a bare
  // name resolves to.
  CleanEnv() {
    for (const char* n : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OLLAMA_HOST"}) clear(n);
  }
};

struct Built {
  std::string family;  // "anthropic", "openai", "ollama"
  std::string model;
  std::string base;
};

// The last branch takes every alternative that is not Anthropic or OpenAiCompat and needs it to
// have host(), so a new provider type needs its own branch here.
Built describe(const Provider& p) {
  return std::visit(
      [](const auto& c) -> Built {
        using T = std::decay_t<decltype(*c)>;
        if constexpr (std::is_same_v<T, Anthropic>) {
          return {"anthropic", c->model(), c->base_url()};
        } else if constexpr (std::is_same_v<T, OpenAiCompat>) {
          return {"openai", c->model(), c->base_url()};
        } else {
          return {"ollama", c->model(), c->host()};
        }
      },
      p);
}

std::string error_of(std::string_view spec, std::optional<std::string_view> base = std::nullopt,
                     std::optional<std::string_view> key_env = std::nullopt) {
  // An unexpected success is recorded as a failure and gives an empty string, so the caller's
  // comparison fails as well instead of dereferencing a missing error.
  auto p = build_provider(spec, base, key_env);
  EXPECT_FALSE(p) << spec;
  return p ? std::string() : p.error().to_string();
}

TEST(ProviderSpec, SpecsResolveToFamiliesAndModels) {
  CleanEnv env;
  env.set("ANTHROPIC_API_KEY", "ak").set("OPENAI_API_KEY", "ok");
  struct Case {
    const char* spec;
    const char* family;
    const char* model;
  } cases[] = {
      {"ollama:llama3:8b", "ollama", "llama3:8b"},
      {" OpenAI : gpt-4o ", "openai", "gpt-4o"},
      {"Claude-3-Opus", "anthropic", "Claude-3-Opus"},
      {"GPT-4o", "openai", "GPT-4o"},
      {"o3-mini", "openai", "o3-mini"},
      {"claude:x", "anthropic", "x"},
      {"compat:m", "openai", "m"},
      {"local:m", "ollama", "m"},
      // bare names that are no family prefix fall to the environment: Anthropic's key first
      {"olmo", "anthropic", "olmo"},
  };
  for (const Case& c : cases) {
    auto p = build_provider(c.spec, std::nullopt, std::nullopt);
    ASSERT_TRUE(p) << c.spec << ": " << p.error().to_string();
    const Built b = describe(*p);
    EXPECT_EQ(b.family, c.family) << c.spec;
    EXPECT_EQ(b.model, c.model) << c.spec;
  }
}

TEST(ProviderSpec, BareNamesFollowTheEnvironment) {
  {
    CleanEnv env;
    env.set("OPENAI_API_KEY", "ok");
    // Without a colon even a family name is just a model name, and here the only key that is set
    // decides the family.
    auto p = build_provider("anthropic", std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(describe(*p).family, "openai");
    EXPECT_EQ(describe(*p).model, "anthropic");
  }
  {
    CleanEnv env;
    // A variable that is set but empty still selects Anthropic and then fails; it does not fall
    // through to Ollama.
    env.set("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(error_of("llama3"), "LOP-E050 LLM backend error: $ANTHROPIC_API_KEY is empty");
  }
  {
    CleanEnv env;
    // With no key at all a bare name goes to Ollama at its local default address.
    auto p = build_provider("llama3", std::nullopt, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(describe(*p).family, "ollama");
    EXPECT_EQ(describe(*p).base, "http://127.0.0.1:11434");
    // o followed by a digit is OpenAI whatever the environment
    EXPECT_EQ(error_of("o1"),
              "LOP-E050 LLM backend error: $OPENAI_API_KEY is not set \xE2\x80\x94 export your API key (or name "
              "its variable with key_env=)");
  }
}

TEST(ProviderSpec, Refusals) {
  CleanEnv env;
  const std::string p = "LOP-E050 LLM backend error: ";
  EXPECT_EQ(error_of("openai:"), p + "model: empty model name");
  // The empty model is reported before the unknown provider name is looked at.
  EXPECT_EQ(error_of("nosuch:"), p + "model: empty model name");
  EXPECT_EQ(error_of(""), p + "model: empty model name");
  // Bare "llama3" works, but a colon makes the part before it a provider name. A tagged Ollama
  // model therefore needs the ollama: prefix.
  EXPECT_EQ(error_of("llama3:8b"),
            p + "unknown provider \"llama3\" (use anthropic|openai|ollama, or provider:model, or llm_cmd)");
  EXPECT_TRUE(error_of("OpenRouter:x").starts_with(p + "openrouter support was not compiled into this build ("));
  EXPECT_NE(error_of("openrouter:x").find("extra jurisdiction in the transfer path"), std::string::npos);
  // The message names the canonical family, so "vertexai" is reported as vertex.
  EXPECT_TRUE(error_of("vertexai:gemini").starts_with(p + "vertex support was not compiled into this build ("));
  EXPECT_TRUE(error_of("VERTEX:x").starts_with(p + "vertex support"));
}

TEST(ProviderSpec, KeysAndEndpoints) {
  CleanEnv env;
  env.set("MY_KEY", " \t ").set("SPACED_KEY", " k ").set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  // A key of only blanks counts as empty, yet a key that has content is returned with its
  // surrounding blanks.
  EXPECT_EQ(error_of("openai:m", std::nullopt, "MY_KEY"), "LOP-E050 LLM backend error: $MY_KEY is empty");
  auto key = read_key("SPACED_KEY", "openai");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, " k ");
  // A variable the caller named is secret from then on.
  const auto secrets = core::proc::secret_env_vars();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "SPACED_KEY"), secrets.end());

  auto openai = build_provider("openai:m", std::nullopt, "SPACED_KEY");
  ASSERT_TRUE(openai);
  EXPECT_EQ(describe(*openai).base, "http://127.0.0.1:9/v1");
  // An explicit base wins over OPENAI_BASE_URL.
  auto given = build_provider("openai:m", "https://gw.example/v1", "SPACED_KEY");
  EXPECT_EQ(describe(*given).base, "https://gw.example/v1");

  env.set("ANTHROPIC_API_KEY", "a");
  // For Anthropic the given base has no effect, and the client keeps its own endpoint.
  auto anthropic = build_provider("anthropic:claude-x", "http://127.0.0.1:1", std::nullopt);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(describe(*anthropic).base, "https://api.anthropic.com");

  // The host is stored as written, here without a scheme, and an explicit base wins over it.
  env.set("OLLAMA_HOST", "gpu-box:11434");
  EXPECT_EQ(describe(*build_provider("ollama:m", std::nullopt, std::nullopt)).base, "gpu-box:11434");
  EXPECT_EQ(describe(*build_provider("ollama:m", "http://h:1", std::nullopt)).base, "http://h:1");
}

TEST(ProviderSpec, KeyTravelsOnlyOverTlsOrToLoopback) {
  CleanEnv env;
  env.set("OPENAI_API_KEY", "sk-secret");
  // A base without a scheme is refused like plain http, and so is an empty one, which does not
  // fall back to a default. The name 127.example.com only looks like a loopback address, so
  // comparing the first characters is not enough.
  for (const char* base : {"http://10.0.0.5/v1", "gw.example:8080/v1", "", "http://127.example.com/v1"}) {
    const std::string e = error_of("openai:m", base);
    EXPECT_EQ(e, std::string("LOP-E050 LLM backend error: refusing to send $OPENAI_API_KEY over plain http to a "
                             "non-loopback host (") +
                     base + ") \xE2\x80\x94 use https");
    // The message names the variable, and the key's value must not appear in it.
    EXPECT_EQ(e.find("sk-secret"), std::string::npos);
  }
  // Over plain http the host alone decides: any 127.x.x.x address, [::1], localhost in any case
  // and names under .localhost pass. Port, path and a user part before the @ are left out of the
  // comparison.
  for (const char* base : {"https://gw.example/v1", "http://localhost:8080/v1", "http://LOCALHOST", "http://a.localhost/",
                           "http://127.1.2.3:9/v1", "http://[::1]:8080", "http://user@127.0.0.1/"}) {
    EXPECT_TRUE(build_provider("openai:m", base, std::nullopt)) << base;
  }
}

TEST(ProviderSpec, ResolveHandsOutTheLoopLeg) {
  CleanEnv env;
  auto leg = resolve_backend("ollama:qwen", std::nullopt, std::nullopt);
  ASSERT_TRUE(leg);
  EXPECT_EQ((*leg)->model(), "qwen");
  // The probe is answered with the model name from the spec, so no Ollama server has to run.
  EXPECT_EQ(*(*leg)->complete(R"({"loop":1,"op":"probe"})"), R"({"model":"qwen"})");
}

TEST(ProviderSpec, ResolveToolcallHandsOutASharedClient) {
  CleanEnv env;
  env.set("OPENAI_API_KEY", "k").set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  // A bare gpt- name resolves here just as in build_provider, and an unknown provider prefix is
  // refused too.
  auto client = resolve_toolcall("gpt-4o", std::nullopt, std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->provider(), "openai");
  EXPECT_EQ((*client)->model(), "gpt-4o");
  EXPECT_FALSE((*client)->prices_replies());
  EXPECT_FALSE(resolve_toolcall("nosuch:x", std::nullopt, std::nullopt));
}

TEST(Credential, StaticKeyAndSchemes) {
  StaticKey key("k1");
  EXPECT_EQ(*key.token(), "k1");
  EXPECT_EQ(key.kind(), "static");
  // Two layers: the call itself succeeds, and the optional inside it is empty because a static key
  // has nothing to add per request.
  EXPECT_FALSE(key.authorize({"POST", "u", "b"})->has_value());
  EXPECT_EQ(auth_header(AuthScheme::ApiKeyHeader, "t"), (std::pair<std::string, std::string>{"x-api-key", "t"}));
  EXPECT_EQ(auth_header(AuthScheme::Bearer, "t"), (std::pair<std::string, std::string>{"authorization", "Bearer t"}));
  // Each occurrence is replaced. An empty credential leaves the text alone, since an empty search
  // string would match at every position.
  EXPECT_EQ(redact("a tok b tok", "tok"), "a [redacted-credential] b [redacted-credential]");
  EXPECT_EQ(redact("abc", ""), "abc");
}

}  // namespace
}  // namespace kelno::llm::provider
