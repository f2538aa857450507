/*
 * Writes one observation per export and reads these records back as plain structs. The write side
 * normalises its lists before hashing or storing them, so the caller's order and repeats leave no
 * trace; the read side goes through corpus_idx, takes just the grains whose context carries the
 * marker and normalises the lists again. The lookup by subject loads and filters the whole
 * registry, the one by source hash filters manifests the caller already holds. The context keys
 * and the relation type are the contract between both sides, so a name changed in one must change
 * in the other.
 */
#include "store/governance/corpus_exports.hpp"

#include <algorithm>
#include <set>

#include "core/authz/subject_fingerprint.hpp"
#include "core/crypto/sha256.hpp"
#include "core/grain/observation.hpp"
#include "core/text/hex.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/kelno.hpp"
#include "store/recall/change_feed.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::store {
namespace {

// std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b,
// b and then a, b.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string digest_hex(const core::Sha256Digest& d) { return core::lower_hex(std::span<const std::uint8_t>(d)); }

}  // namespace

core::Result<core::Hash> record_corpus_export(Kelno& store, std::string_view selector, std::string_view destination,
                                              const std::optional<std::string>& recipient, std::int64_t exported_at_ms,
                                              std::vector<std::string> subject_fingerprints,
                                              std::vector<std::string> source_hashes) {
  // The host names subjects by their plain fingerprint; a keyed memory keeps
  // only the keyed form, the one its audit records use.
  for (std::string& fp : subject_fingerprints) fp = audit_fingerprint_of(store.anon(), fp);
  // Must follow the keying above, which changes the values and with them their order. Both vectors
  // are the function's own copies, so the caller's lists stay as they were.
  sort_unique(subject_fingerprints);
  sort_unique(source_hashes);
  // The export id depends on the order of these updates; changing it would give a repeated export
  // a new id. The fingerprints are not hashed here and appear in the context only.
  core::Sha256 id;
  id.update(selector);
  id.update(destination);
  if (recipient) id.update(*recipient);
  std::array<char, 8> at{};
  auto bits = static_cast<std::uint64_t>(exported_at_ms);
  // Lowest byte first, whatever the machine's byte order, so the id is portable: 258 (0x0102)
  // gives the bytes 2, 1 and six zeros. The unsigned copy makes the shifts well defined for
  // negative times too.
  for (std::size_t i = 0; i < 8; ++i) at[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  id.update(std::string_view(at.data(), at.size()));
  for (const std::string& h : source_hashes) id.update(h);

  core::Observation o("kelno:corpus", "corpus_export");
  o.subject = "export:" + digest_hex(id.finish());
  o.object = "openai_chat_jsonl";
  o.common().namespace_ = "agent:harness";
  o.common().created_at = exported_at_ms;
  // The true marker is what corpus_exports tests for. A missing recipient is stored as null, which
  // reads back as no recipient.
  o.common().context = nlohmann::json{{"corpus_export", true},
                                      {"selector_sha256", digest_hex(core::sha256(selector))},
                                      {"selector_kind", "cal_read"},
                                      {"destination", destination},
                                      {"recipient", recipient ? nlohmann::json(*recipient) : nlohmann::json(nullptr)},
                                      {"exported_at_ms", exported_at_ms},
                                      {"subject_fingerprints", subject_fingerprints},
                                      {"source_count", source_hashes.size()},
                                      {"registry_status", "active"}};
  for (const std::string& h : source_hashes) o.common().related_to.push_back(core::RelatedTo{h, "mg:corpus_source", std::nullopt});
  // The record of an export the caller was allowed to record (its rights
  // are checked above the store), in the engine's harness namespace.
  const EngineWrite engine;
  return add(store, o);
}

core::Result<std::vector<CorpusExportRegistry>> corpus_exports(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query("SELECT g.blob, g.hash FROM corpus_idx ci JOIN grains g ON g.seq=ci.seq ORDER BY g.seq DESC", {}));
  KELNO_TRY(auto grains, decode_blob_rows(rows));
  std::vector<CorpusExportRegistry> out;
  for (const auto& g : grains) {
    const nlohmann::json* context = g.find("context");
    if (context == nullptr || !context->is_object()) continue;
    auto marker = context->find("corpus_export");
    // A grain without a boolean true marker is passed over, not reported as an error.
    if (marker == context->end() || !marker->is_boolean() || !marker->get<bool>()) continue;
    CorpusExportRegistry e;
    e.manifest_hash = g.hash.to_hex();
    e.export_id = std::string(g.get_str("subject").value_or(""));
    if (auto d = context->find("destination"); d != context->end() && d->is_string()) e.destination = *d;
    if (auto r = context->find("recipient"); r != context->end() && r->is_string()) e.recipient = r->get<std::string>();
    // An unsigned value above INT64_MAX would not fit the field, so 9223372036854775808 is treated
    // like a missing time: created_at stands in, or 0 when that is absent as well.
    if (auto t = context->find("exported_at_ms"); t != context->end() && t->is_number_integer() &&
                                                 (t->is_number_unsigned() ? t->get<std::uint64_t>() <= INT64_MAX : true)) {
      e.exported_at_ms = t->get<std::int64_t>();
    } else {
      e.exported_at_ms = g.get_i64("created_at").value_or(0);
    }
    if (auto f = context->find("subject_fingerprints"); f != context->end() && f->is_array()) {
      for (const auto& x : *f) {
        if (x.is_string()) e.subject_fingerprints.push_back(x.get<std::string>());
      }
    }
    // Sorted again instead of trusting the stored order, because the binary search in
    // corpus_exports_touching_subject depends on it.
    sort_unique(e.subject_fingerprints);
    if (const nlohmann::json* related = g.find("related_to"); related != nullptr && related->is_array()) {
      for (const auto& x : *related) {
        if (!x.is_object()) continue;
        auto type = x.find("relation_type");
        auto hash = x.find("hash");
        // Comparing a relation type that is not text just yields false, so odd entries are skipped
        // without an exception.
        if (type != x.end() && *type == "mg:corpus_source" && hash != x.end() && hash->is_string()) {
          e.source_hashes.push_back(hash->get<std::string>());
        }
      }
    }
    sort_unique(e.source_hashes);
    out.push_back(std::move(e));
  }
  // Replaces the query's seq order. Times 20, 10, 20 with hashes c, a, b come out as b, c, a.
  std::stable_sort(out.begin(), out.end(), [](const CorpusExportRegistry& a, const CorpusExportRegistry& b) {
    if (a.exported_at_ms != b.exported_at_ms) return a.exported_at_ms > b.exported_at_ms;
    return a.manifest_hash < b.manifest_hash;
  });
  return out;
}

core::Result<std::vector<CorpusExportRegistry>> corpus_exports_touching_subject(Kelno& store, std::string_view subject) {
  // Manifests recorded before the memory had a key hold the plain form.
  const std::string plain = core::subject_fingerprint(subject);
  const std::string keyed = audit_subject_fingerprint(store.anon(), subject);
  KELNO_TRY(auto all, corpus_exports(store));
  // A manifest stays when either form is found. Without a memory key both forms are equal and the
  // second search merely repeats the first.
  std::erase_if(all, [&](const CorpusExportRegistry& e) {
    const auto& fps = e.subject_fingerprints;
    return !std::binary_search(fps.begin(), fps.end(), keyed) && !std::binary_search(fps.begin(), fps.end(), plain);
  });
  return all;
}

std::vector<CorpusExportRegistry> exports_touching_hashes(std::span<const CorpusExportRegistry> exports,
                                                          std::span<const std::string> hashes) {
  const std::set<std::string, std::less<>> wanted(hashes.begin(), hashes.end());
  std::vector<CorpusExportRegistry> out;
  if (wanted.empty()) return out;
  for (const auto& e : exports) {
    // any_of stops at the first match, so a manifest sharing several hashes is returned once, and
    // the input order is kept.
    if (std::ranges::any_of(e.source_hashes, [&](const std::string& h) { return wanted.contains(h); })) out.push_back(e);
  }
  return out;
}

}  // namespace kelno::store
