/*
 * Checks that preparing a record straight from its bytes finds the same view, identities and text
 * as decoding the whole record first. The tests serialize grains with bytes_of and pass the bytes
 * to expect_same_as_decoded, which runs both paths and compares them as one string made by
 * describe. Agreement alone would also hold if both paths erred alike, so some tests add fixed
 * expected values. Bytes that one path refuses must be refused by the other with the same error
 * text.
 */
#include "store/write/index_view.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/grain/fact.hpp"
#include "core/grain/observation.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {
namespace {

// Present values are bracketed, so an empty string prints as [] and stays distinct from an absent
// one, printed as none. A field left out here is not compared at all.
std::string describe(const GrainView& v, const std::vector<std::string>& identities,
                     const std::optional<std::string>& text) {
  std::ostringstream out;
  auto opt = [&](const auto& o) {
    if (o) {
      out << '[' << *o << ']';
    } else {
      out << "none";
    }
    out << ' ';
  };
  out << v.namespace_ << ' ';
  opt(v.subject);
  opt(v.relation);
  opt(v.object);
  opt(v.session_id);
  opt(v.valid_from);
  opt(v.valid_to);
  // Converted to int because a byte-sized integer would be streamed as a character.
  out << v.created_at << ' ' << int{v.gtype} << ' ';
  opt(v.run_id);
  opt(v.derived_from);
  out << v.corpus_export << " links";
  for (const auto& [relation, target] : v.links) out << " (" << relation << ' ' << target << ')';
  out << " ids";
  for (const std::string& id : identities) out << ' ' << id;
  out << " text ";
  opt(text);
  return out.str();
}

// What preparing the record finds, against the whole record decoded.
void expect_same_as_decoded(const std::vector<std::uint8_t>& bytes) {
  auto decoded = core::deserialize_blob(std::span<const std::uint8_t>(bytes));
  auto prepared = decode_for_prep(std::span<const std::uint8_t>(bytes), false);
  // Stops here if only one path succeeds; the code below dereferences both results or reads both
  // errors.
  ASSERT_EQ(prepared.has_value(), decoded.has_value());
  if (!decoded) {
    EXPECT_EQ(prepared.error().to_string(), decoded.error().to_string());
    return;
  }
  EXPECT_EQ(describe(prepared->view, prepared->identities, prepared->text),
            describe(extract_view(*decoded), collect_identities(decoded->fields, false), projected_text(*decoded)));
}

std::vector<std::uint8_t> bytes_of(const core::Grain& grain) { return grain.serialize_dyn()->bytes; }

TEST(IndexViewTest, PreparationSeesWhatTheDecodedRecordShows) {
  core::Fact plain("alice", "likes", "green tea");
  plain.common().created_at = 1700000000000;
  plain.common().namespace_ = "work";
  plain.common().user_id = "u-1";
  plain.common().valid_from = -5;
  plain.common().valid_to = 1800000000000;
  plain.common().derived_from = std::string(64, 'a');

  core::Fact linked = plain;
  // One target has the length of a hex hash and the other does not; both must still count as
  // links.
  linked.common().related_to = {{std::string(64, 'b'), "supports", 0.5}, {"not-a-hash", "refutes", {}}};

  core::Fact embedded = plain;
  embedded.common().embedding_text = "what to embed";
  core::Fact blank = plain;
  // Blank text: the paths must agree on whether it counts as text, and the test does not fix which
  // answer is right.
  blank.common().embedding_text = "  \t";
  core::Fact extra = plain;
  extra.common().extra_fields.insert_or_assign("session_id", "s-9");
  extra.common().extra_fields.insert_or_assign("run_id", 17);
  extra.common().extra_fields.insert_or_assign("observer", "o-2");

  core::Observation observed("cam-1", "sensor");
  observed.subject = "door";
  observed.object = "open";
  observed.common().created_at = 1700000000001;
  core::Observation exported = observed;
  exported.common().context = nlohmann::json{{"corpus_export", true}};
  core::Observation not_exported = observed;
  // A string where the other record has a boolean, so both paths must treat the wrong type alike.
  not_exported.common().context = nlohmann::json{{"corpus_export", "yes"}};

  for (const core::Grain* grain :
       std::initializer_list<const core::Grain*>{&plain, &linked, &embedded, &blank, &extra, &observed, &exported,
                                                 &not_exported}) {
    SCOPED_TRACE(describe(extract_view(*core::deserialize_blob(bytes_of(*grain))), {}, {}));
    expect_same_as_decoded(bytes_of(*grain));
  }
  // The links and the corpus flag are found wherever the record keeps them.
  EXPECT_EQ(decode_for_prep(bytes_of(linked), false)->view.links.size(), 2u);
  EXPECT_TRUE(decode_for_prep(bytes_of(exported), false)->view.corpus_export);
}

// An observation's text is its object (where its caller's content is
// kept), in place or decoded; the engine's own observations stay unindexed.
TEST(IndexViewTest, AnObservationProjectsItsObjectOutsideTheEngineNamespaces) {
  // The rows fix the edges: an empty object gives empty text rather than none, "agentic" is
  // indexed because it lacks the colon of "agent:", and embedding text wins over the object.
  struct Case {
    std::optional<std::string> ns;
    std::optional<std::string> object;
    std::optional<std::string> embedding_text;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, "it rained", std::nullopt, "it rained"},
      {"clinic", "", std::nullopt, ""},
      {"agent:authz", "read", std::nullopt, std::nullopt},
      {"agent:harness", "assembly_manifest", std::nullopt, std::nullopt},
      {"agentic", "it rained", std::nullopt, "it rained"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "it rained", "what to embed", "what to embed"},
  };
  for (const Case& c : cases) {
    core::Observation o("cam-1", "sensor");
    o.subject = "door";
    o.object = c.object;
    o.common().created_at = 1700000000001;
    if (c.ns) o.common().namespace_ = *c.ns;
    if (c.embedding_text) o.common().embedding_text = *c.embedding_text;
    const auto bytes = bytes_of(o);
    SCOPED_TRACE(c.ns.value_or("(none)") + " " + c.object.value_or("(no object)"));
    // Pins the decoded path to the expected text; the comparison after it carries that over to the
    // prepared path.
    EXPECT_EQ(projected_text(*core::deserialize_blob(bytes)), c.text);
    expect_same_as_decoded(bytes);
  }
}

TEST(IndexViewTest, ARecordTheDecodeRefusesFailsPreparationAlike) {
  // A complete record with one byte too many.
  std::vector<std::uint8_t> bad = bytes_of(core::Fact("a", "b", "c"));
  bad.push_back(0x00);
  expect_same_as_decoded(bad);
  expect_same_as_decoded({0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x81, 0xa1, 0x78, 0xca, 0x7f, 0x80, 0x00, 0x00});
  expect_same_as_decoded({0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x91, 0x01});
}

}  // namespace
}  // namespace kelno::store
