// The host's text anonymization services: scanning, one-shot
// pseudonymization and rehydration work on the caller's text alone and
// store nothing; revealing tokens and listing the live mappings hand out
// clear values, so they need admin on the namespace and leave a tier-2
// "reveal" record (fingerprints of the values only, reveal_record.hpp)
// before any value is returned.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/destruction_audit.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "cal/facade/reveal_record.hpp"
#include "core/anon/anon_policy.hpp"
#include "core/anon/rehydrate.hpp"
#include "core/anon/scan.hpp"
#include "core/anon/session_anonymizer.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/hex.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_subject.hpp"

namespace kelno::cal {
namespace {

using core::JsonTextWriter;
using core::KelnoError;
using core::Result;
using core::Verb;
using core::anon::AnonPolicy;

// The template rehydration recognises, whatever any namespace declares.
constexpr std::string_view kRehydrateTemplate = "[{CATEGORY}_{ID}]";

Result<AnonPolicy> policy_or_default(std::optional<std::string_view> policy_json) {
  if (!policy_json) return AnonPolicy{};
  return AnonPolicy::from_json(*policy_json);
}

void write_mapping(JsonTextWriter& w, const core::anon::TokenMapping& mapping) {
  w.begin_object();
  for (const auto& [token, value] : mapping) w.key(token).string(value);
  w.end_object();
}

}  // namespace

Result<std::vector<std::string>> KelnoFacade::known_identities() const {
  const std::optional<std::string> ns = default_ns();
  if (!ns) return std::vector<std::string>{};
  if (!check_verb(Verb::Read, *ns)) return std::vector<std::string>{};
  return with_store([&](store::Kelno& s) {
    const auto& known = s.anon().known_identities;
    const auto it = known.find(*ns);
    return it == known.end() ? std::vector<std::string>{} : it->second;
  });
}

Result<std::string> KelnoFacade::scan_text(std::string_view text, std::optional<std::string_view> policy_json) const {
  KELNO_TRY(const AnonPolicy policy, policy_or_default(policy_json));
  KELNO_TRY(const std::vector<std::string> known, known_identities());
  KELNO_TRY(const core::anon::ScanOutcome outcome, core::anon::scan_with(text, policy, known, {}));
  return core::anon::scan_outcome_to_json(outcome);
}

Result<std::string> KelnoFacade::anonymize_text(std::string_view text, std::optional<std::string_view> policy_json,
                                                std::optional<std::string_view> key_hex) const {
  KELNO_TRY(const AnonPolicy policy, policy_or_default(policy_json));
  std::optional<std::string> key;
  if (key_hex) {
    auto bytes = core::decode_hex(*key_hex);
    if (!bytes) return std::unexpected(KelnoError::validation("anonymize key must be hex: " + bytes.error()));
    key.emplace(bytes->begin(), bytes->end());
  }
  KELNO_TRY(const std::vector<std::string> known, known_identities());
  std::optional<std::string_view> key_view;
  if (key) key_view = *key;
  KELNO_TRY(const core::anon::AnonOutcome outcome, core::anon::anonymize(text, policy, known, key_view));
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("text").string(outcome.text);
  w.key("mapping");
  write_mapping(w, outcome.mapping);
  w.key("mapping_id").string(outcome.mapping_id);
  w.key("replaced").unsigned_integer(outcome.replaced);
  w.end_object();
  return out;
}

Result<std::string> KelnoFacade::rehydrate_text(std::string_view text, std::string_view mapping_json) const {
  KELNO_TRY(const core::anon::TokenMapping mapping, core::anon::mapping_from_json(mapping_json));
  KELNO_TRY(const core::anon::RehydrateOutcome outcome,
            core::anon::rehydrate_with_template(text, mapping, kRehydrateTemplate));
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("text").string(outcome.text);
  w.key("replaced").unsigned_integer(outcome.replaced);
  w.key("unmatched").begin_array();
  for (const std::string& token : outcome.unmatched) w.string(token);
  w.end_array();
  w.end_object();
  return out;
}

Result<std::string> KelnoFacade::reveal_tokens(std::string_view ns, const std::vector<std::string>& tokens) const {
  KELNO_TRY_VOID(check_verb(Verb::Admin, ns));
  const std::string actor = session_principal();
  KELNO_TRY(const Revealed revealed, with_store([&](store::Kelno& s) {
              return reveal_audited(s, actor, ns, tokens, system_now_ms());
            }));
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("revealed").begin_object();
  for (const auto& [token, value] : revealed) {
    w.key(token);
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<std::string> KelnoFacade::anon_mappings() const {
  KELNO_TRY(std::vector<store::LiveMapping> live,
            with_store([](store::Kelno& s) { return s.anon().mappings(); }));
  std::erase_if(live, [&](const store::LiveMapping& entry) { return !check_verb(Verb::Admin, entry.ns); });
  // One record per namespace listed, in the order first listed.
  std::vector<std::pair<std::string, std::vector<std::string>>> audited;
  for (const store::LiveMapping& entry : live) {
    auto it = std::ranges::find_if(audited, [&](const auto& a) { return a.first == entry.ns; });
    if (it == audited.end()) it = audited.insert(audited.end(), {entry.ns, {}});
    for (const auto& [token, value] : entry.mapping) it->second.push_back(value);
  }
  const std::string actor = session_principal();
  // All the records in one transaction: a listing that fails part-way
  // leaves no namespace audited for values nobody was handed.
  KELNO_TRY_VOID(with_store([&](store::Kelno& s) -> Result<void> {
    std::vector<core::Observation> records;
    records.reserve(audited.size());
    const std::int64_t at = system_now_ms();
    for (auto& [ns, values] : audited) {
      for (std::string& value : values) value = store::audit_subject_fingerprint(s.anon(), value);
      records.push_back(reveal_record(actor, ns, values, store::audit_subject_ref(s.anon()), at));
    }
    KELNO_TRY_VOID(store::append_audits(s, std::move(records)));
    return {};
  }));
  std::string out;
  JsonTextWriter w(out);
  w.begin_array();
  for (const store::LiveMapping& entry : live) {
    w.begin_object();
    w.key("mapping");
    write_mapping(w, entry.mapping);
    w.key("mapping_id").string(entry.mapping_id);
    w.key("ns").string(entry.ns);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace kelno::cal
