/*
 * Checks the text forms that identify what a recommendation is about: target references, scopes,
 * and the keys that recognise a repeated finding. Parsing a target yields a scheme and a class,
 * and Rule E1 uses that class to decide which action kinds and evalset pins may go together. The
 * keys then combine an author, the target, the action and sometimes content into one string.
 * Several tests pin exact output, because a changed key would no longer match one stored earlier.
 */
#include "loop/records/target_ref.hpp"

#include <gtest/gtest.h>

#include "loop/records/dedup_key.hpp"

namespace kelno::loop {
namespace {

TEST(TargetRefTest, ParsesSchemeAndOpaqueAndClassifies) {
  struct Case {
    std::string_view text, scheme, opaque, target_class;
  };
  // The text splits at the first colon only, so "entity:user:42" keeps "user:42" as its opaque
  // part. Schemes and classes are not one to one: entity and grain are both memory.
  const Case cases[] = {
      {"tool:fetch_url", "tool", "fetch_url", "code"}, {"entity:user:42", "entity", "user:42", "memory"},
      {"template:daily", "template", "daily", "query"}, {"doc:readme", "doc", "readme", "prompt"},
      {"grain:ab", "grain", "ab", "memory"},            {"evalset:h:f", "evalset", "h:f", "evalset"},
      {"model:m", "model", "m", "model"},               {"query:q", "query", "q", "query"},
      {"host:x", "host", "x", "host"},
  };
  for (const auto& c : cases) {
    auto t = TargetRef::parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->opaque, c.opaque);
    EXPECT_EQ(t->target_class(), c.target_class) << c.text;
    EXPECT_EQ(target_class_of(c.text), c.target_class);
  }
  // Unlike parse, this lookup does not report bad text; it falls back to the class host.
  EXPECT_EQ(target_class_of("no colon"), "host");
}

TEST(TargetRefTest, RefusalsQuoteTheText) {
  struct Case {
    std::string_view text, display;
  };
  // A missing colon is reported before anything else, then an empty side, then an unknown scheme.
  // Schemes are case-sensitive, so "Tool" is unknown. The quoted text is escaped, which keeps a
  // quote, backslash or newline from breaking the message.
  const Case cases[] = {
      {"fetch_url", R"(LOP-E010 invalid target_ref: missing scheme in "fetch_url")"},
      {":x", R"(LOP-E010 invalid target_ref: empty scheme or opaque in ":x")"},
      {"tool:", R"(LOP-E010 invalid target_ref: empty scheme or opaque in "tool:")"},
      {"Tool:x", R"(LOP-E010 invalid target_ref: unknown scheme "Tool" in "Tool:x")"},
      {"a\"b\\c\n", R"(LOP-E010 invalid target_ref: missing scheme in "a\"b\\c\n")"},
  };
  for (const auto& c : cases) {
    auto t = TargetRef::parse(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().to_string(), c.display);
  }
}

TEST(TargetRefTest, NormalizeScope) {
  // Trimming covers the no-break space as well as ASCII blanks. Entries that end up blank are
  // dropped and duplicates merged, but case is kept, so "B" and "b" both stay and the capital
  // sorts first.
  EXPECT_EQ(normalize_scope({"b", "  ", " a\u00a0", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(normalize_scope({}).empty());
}

TEST(RuleE1Test, EveryRow) {
  using K = ActionKind;
  // An absent pin and a blank one are separate cases, because the rule does not treat them alike
  // in every row.
  const std::optional<std::string> none, blank{"  "}, pin{"ab"};
  const std::string self = "an evalset-target recommendation cannot pin an evalset \u2014 the gate cannot gate itself";
  const std::string only = "evalset_hash is only valid on code_revision or adapter_revision recommendations";
  struct Case {
    K kind;
    std::string_view cls;
    std::optional<std::string> pin;
    std::string refusal;  // empty: accepted
  };
  // For the two revision kinds a blank pin is as bad as none, but elsewhere a blank pin still
  // counts as carrying one and is refused. The target class is checked before the pin: a
  // code_revision on memory is refused for its class even though it has a pin. A code or model
  // target in turn accepts only its own revision kind or a revert.
  const Case cases[] = {
      {K::CodeRevision, "memory", pin, "code_revision requires a tool: target, got class 'memory'"},
      {K::CodeRevision, "code", pin, ""},
      {K::CodeRevision, "code", blank, "a code_revision must pin the evalset hash it was gated against (evalset_hash)"},
      {K::CodeRevision, "code", none, "a code_revision must pin the evalset hash it was gated against (evalset_hash)"},
      {K::AdapterRevision, "code", pin, "adapter_revision requires a model: target, got class 'code'"},
      {K::AdapterRevision, "model", pin, ""},
      {K::AdapterRevision, "model", blank,
       "an adapter_revision must pin the evalset hash it was gated against (evalset_hash)"},
      {K::Revert, "code", none, ""},
      {K::Revert, "code", blank, "a code revert carries no evalset pin"},
      {K::Revert, "model", pin, "an adapter revert carries no evalset pin"},
      {K::Revert, "evalset", pin, self},
      {K::Revert, "memory", none, ""},
      {K::Revert, "memory", pin, only},
      {K::Expire, "code", none, "a tool: target requires action_kind code_revision"},
      {K::Flag, "model", none, "a model: target requires action_kind adapter_revision"},
      {K::Flag, "evalset", none, ""},
      {K::Flag, "evalset", blank, self},
      {K::Expire, "memory", pin, only},
      {K::Record, "host", blank, only},
      {K::Revise, "query", none, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_code_rules(c.kind, c.cls, c.pin);
    if (c.refusal.empty()) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // touched on an accepted row.
      EXPECT_TRUE(r.has_value()) << name(c.kind) << " " << c.cls << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << name(c.kind) << " " << c.cls;
      EXPECT_EQ(r.error().to_string(), "LOP-E012 invalid recommendation: Rule E1: " + c.refusal);
    }
  }
}

// Keys are trimmed and joined; every part but the target is lowercased, the
// target keeps its case.
TEST(DedupKeyTest, KeysKeepTheTargetsCase) {
  // The string literals are split after each \x1f because a hex escape takes in every hex digit
  // that follows: joined to "expire", it would swallow the e.
  EXPECT_EQ(dedup_key(" Loop.Cold_Grains ", " Entity:Team/Alice ", ActionKind::Expire),
            "cased\x1f" "loop.cold_grains\x1f" "Entity:Team/Alice\x1f" "expire");
  EXPECT_NE(dedup_key("loop.a", "entity:Team/x", ActionKind::Flag), dedup_key("loop.a", "entity:team/x", ActionKind::Flag));
  // The reverted id is trimmed and lowercased, so " AB12 " and "ab12" name the same revert.
  EXPECT_EQ(revert_dedup_key("a", "B", " AB12 "), "cased\x1f" "a\x1f" "B\x1f" "revert\x1f" "ab12");
  // The last part is the fingerprint of the content and not the content itself; the value is the
  // one ContentFingerprint expects for "abc".
  EXPECT_EQ(authored_dedup_key("llm", "T", ActionKind::Record, "abc"),
            "cased\x1f" "llm\x1f" "T\x1f" "record\x1f" "e71fa2190541574b");
  // Whole-text lowercase: a capital sigma ending a word takes the final form.
  EXPECT_EQ(dedup_key("ΟΔΟΣ", "ΣΑ", ActionKind::Flag), "cased\x1f" "οδος\x1f" "ΣΑ\x1f" "flag");
}

// The former form of a key is the key the same finding was stored under
// before targets kept their case.
TEST(DedupKeyTest, FormerFormLowercasesTheTargetAsOlderKeysDid) {
  struct Case {
    std::string key, former;
  };
  // The former key drops the leading "cased" part and lowercases the target; the other parts are
  // already lowercase. For example, the key for "Entity:Alice" turns into one holding
  // "entity:alice". A key without the "cased" part gives an empty string, so callers can tell that
  // there is nothing older to look up.
  const Case cases[] = {
      {dedup_key(" Loop.Cold_Grains ", "Entity:Alice", ActionKind::Expire),
       "loop.cold_grains\x1f" "entity:alice\x1f" "expire"},
      {revert_dedup_key("a", "Team/B", " AB12 "), "a\x1f" "team/b\x1f" "revert\x1f" "ab12"},
      {authored_dedup_key("llm", "T", ActionKind::Record, "abc"), "llm\x1f" "t\x1f" "record\x1f" "e71fa2190541574b"},
      // A sigma ending the target ends a word in the key as at the end of a text.
      {dedup_key("ΟΔΟΣ", "ΣΑΣ", ActionKind::Flag), "οδος\x1f" "σας\x1f" "flag"},
      {dedup_key("a", "İx", ActionKind::Flag), "a\x1f" + lowercase_text("İx") + "\x1f" "flag"},
      // A key of the former form has no former form of its own.
      {"loop.a\x1f" "entity:team/x\x1f" "flag", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(former_dedup_key(c.key), c.former) << c.key;
}

TEST(DedupKeyTest, ContentFingerprint) {
  struct Case {
    std::string_view text, fingerprint;
  };
  // Letter case is ignored, and a run of spaces or punctuation acts as one separator that is
  // dropped at either end. So "a-b", "A  B" and "  a_b  " agree, and "!!!" has no content left and
  // equals the empty text.
  const Case cases[] = {
      {"abc", "e71fa2190541574b"}, {"a-b", "e63f991904833892"}, {"A  B", "e63f991904833892"},
      {"", "cbf29ce484222325"},    {"!!!", "cbf29ce484222325"}, {"  a_b  ", "e63f991904833892"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_fingerprint(c.text), c.fingerprint) << c.text;
  // Separators still divide words: " A-b!c " reads as "a b c" and must not match "abc".
  EXPECT_NE(content_fingerprint(" A-b!c "), content_fingerprint("abc"));
  EXPECT_EQ(content_fingerprint(" A-b!c "), content_fingerprint("a b c"));
  // Each character lowercases on its own: the final sigma never appears.
  EXPECT_EQ(content_fingerprint("ΟΔΟΣ"), content_fingerprint("οδοσ"));
  // The given final sigma is kept as it is, so this word differs from the capital form, whose last
  // letter becomes the ordinary small sigma. This is unlike dedup_key, which lowercases whole
  // text.
  EXPECT_NE(content_fingerprint("ΟΔΟΣ"), content_fingerprint("οδος"));
}

}  // namespace
}  // namespace kelno::loop
