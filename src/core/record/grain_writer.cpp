#include "core/record/grain_writer.hpp"

#include <chrono>

#include "core/crypto/sha256.hpp"
#include "core/record/field_map.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/mg_header.hpp"

namespace kelno::core {
namespace {

using Pairs = std::vector<std::pair<std::string, MsgValue>>;

MsgValue invalidation_policy_map(const InvalidationPolicy& p, GrainBody& body) {
  // Keys are written as they stand: this map has no short keys.
  Pairs pairs;
  if (p.authorized) pairs.emplace_back("authorized", body.text_list(*p.authorized));
  if (p.fallback_mode) pairs.emplace_back("fallback_mode", body.text(*p.fallback_mode));
  if (p.locked_until) pairs.emplace_back("locked_until", MsgValue::sint(*p.locked_until));
  pairs.emplace_back("mode", body.text(p.mode));
  if (p.protection_reason) pairs.emplace_back("protection_reason", body.text(*p.protection_reason));
  if (p.scope) pairs.emplace_back("scope", body.text(*p.scope));
  if (p.threshold) pairs.emplace_back("threshold", MsgValue::uint(*p.threshold));
  return GrainBody::record(std::move(pairs));
}

MsgValue content_ref_map(const ContentRef& r, GrainBody& body) {
  auto key = [](std::string_view name) { return std::string(compact_content_ref_field(name)); };
  Pairs pairs;
  pairs.emplace_back(key("uri"), body.text(r.uri));
  if (r.modality) pairs.emplace_back(key("modality"), body.text(*r.modality));
  if (r.mime_type) pairs.emplace_back(key("mime_type"), body.text(*r.mime_type));
  if (r.size_bytes) pairs.emplace_back(key("size_bytes"), MsgValue::uint(*r.size_bytes));
  if (r.checksum) pairs.emplace_back(key("checksum"), body.text(*r.checksum));
  if (r.metadata) pairs.emplace_back(key("metadata"), body.json(*r.metadata));
  return GrainBody::record(std::move(pairs));
}

MsgValue embedding_ref_map(const EmbeddingRef& r, GrainBody& body) {
  auto key = [](std::string_view name) { return std::string(compact_embedding_ref_field(name)); };
  Pairs pairs;
  pairs.emplace_back(key("vector_id"), body.text(r.vector_id));
  if (r.model) pairs.emplace_back(key("model"), body.text(*r.model));
  if (r.dimensions) pairs.emplace_back(key("dimensions"), MsgValue::uint(*r.dimensions));
  if (r.modality_source) pairs.emplace_back(key("modality_source"), body.text(*r.modality_source));
  if (r.distance_metric) pairs.emplace_back(key("distance_metric"), body.text(*r.distance_metric));
  return GrainBody::record(std::move(pairs));
}

MsgValue related_to_map(const RelatedTo& r, GrainBody& body) {
  auto key = [](std::string_view name) { return std::string(compact_related_to_field(name)); };
  Pairs pairs;
  pairs.emplace_back(key("hash"), body.text(r.hash));
  pairs.emplace_back(key("relation_type"), body.text(r.relation_type));
  if (r.weight) pairs.emplace_back(key("weight"), MsgValue::f64(*r.weight));
  return GrainBody::record(std::move(pairs));
}

template <class T, class F>
void put_list(GrainBody& body, std::string_view name, const std::vector<T>& items, F&& each) {
  if (items.empty()) return;
  MsgArray out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(each(item, body));
  body.put(name, MsgValue::array(std::move(out)));
}

// Texts and binaries dominate a body's size; a reservation of their sum plus
// a little per entry avoids regrowing the record while encoding.
std::size_t encoded_size_hint(const MsgValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) return s->size() + 5;
  if (const auto* b = std::get_if<MsgBinary>(&value.v)) return b->bytes.size() + 5;
  std::size_t n = 9;
  if (const auto* a = std::get_if<MsgArray>(&value.v)) {
    for (const MsgValue& e : *a) n += encoded_size_hint(e);
  } else if (const auto* m = std::get_if<MsgMap>(&value.v)) {
    for (const auto& [k, e] : *m) n += k.size() + 5 + encoded_size_hint(e);
  }
  return n;
}

}  // namespace

std::int64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void add_common_fields(const GrainCommon& c, std::int64_t created_at_ms, GrainBody& body) {
  auto opt_text = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) body.put_text(name, *v);
  };
  auto opt_i64 = [&](std::string_view name, const std::optional<std::int64_t>& v) {
    if (v) body.put_i64(name, *v);
  };

  opt_text("author_did", c.author_did);
  body.put_f64("confidence", c.confidence);
  body.put_i64("created_at", created_at_ms);
  opt_text("namespace", c.namespace_);
  opt_text("user_id", c.user_id);
  if (!c.structural_tags.empty()) body.put_text_list("structural_tags", c.structural_tags);
  opt_text("source_type", c.source_type);
  if (c.importance) body.put_f64("importance", *c.importance);
  if (c.temporal_type) body.put_text("temporal_type", as_str(*c.temporal_type));
  opt_i64("valid_from", c.valid_from);
  opt_i64("valid_to", c.valid_to);
  opt_i64("system_valid_from", c.system_valid_from);
  opt_i64("system_valid_to", c.system_valid_to);
  opt_text("derived_from", c.derived_from);
  if (c.consolidation_level) body.put_u64("consolidation_level", *c.consolidation_level);
  opt_text("origin_did", c.origin_did);
  opt_text("origin_namespace", c.origin_namespace);
  opt_text("superseded_by", c.superseded_by);
  opt_text("verification_status", c.verification_status);
  opt_text("embedding_text", c.embedding_text);
  if (c.context) {
    // A kind that owns "context" (state) keeps it; the common one moves aside.
    const bool taken = body.contains_key(compact_field("context"));
    body.put_json_compacted(taken ? "common_context" : "context", *c.context);
  }
  if (c.invalidation_policy) {
    body.put("invalidation_policy", invalidation_policy_map(*c.invalidation_policy, body));
  }
  put_list(body, "content_refs", c.content_refs, content_ref_map);
  put_list(body, "embedding_refs", c.embedding_refs, embedding_ref_map);
  put_list(body, "provenance_chain", c.provenance_chain,
           [](const ProvenanceEntry& e, GrainBody& b) { return b.json(e); });
  put_list(body, "related_to", c.related_to, related_to_map);

  // Extra fields come last, in byte order of their names, and never replace
  // or shadow a key already written, in either its full or its short form.
  for (const auto& [name, value] : c.extra_fields) {
    auto normalised = nfc_string(name);
    if (!normalised) {
      body.fail(std::move(normalised).error());
      continue;
    }
    if (body.contains_key(*normalised)) continue;
    if (body.contains_key(compact_field(*normalised))) continue;
    MsgValue v = body.json(value);
    body.put_key(std::move(*normalised), std::move(v));
  }
}

Result<GrainRecord> serialize_grain(const Grain& grain) {
  const GrainCommon& common = grain.common();
  const GrainType kind = grain.grain_type();
  const std::int64_t created_at_ms = common.created_at ? *common.created_at : now_epoch_ms();

  GrainBody body;
  // The kind name is a registry constant, already in its stored form.
  body.put("type", MsgValue::text(std::string(as_str(kind))));
  KELNO_TRY_VOID(grain.write_fields(body));
  add_common_fields(common, created_at_ms, body);
  if (body.error()) return std::unexpected(*body.error());

  const MsgValue map = MsgValue::map(std::move(body).release());
  KELNO_TRY_VOID(reject_non_finite(map));

  std::vector<std::uint8_t> bytes(kHeaderBytes);
  bytes.reserve(kHeaderBytes + 64 + encoded_size_hint(map));
  encode_value(map, bytes);

  MgHeader header = MgHeader::create(kind, common.namespace_, created_at_ms);
  if (!common.content_refs.empty()) header.flags |= kFlagContentRefs;
  if (!common.embedding_refs.empty()) header.flags |= kFlagEmbeddingRefs;
  if (common.source_type && is_derived_source_type(*common.source_type)) {
    header.flags |= kFlagDerivedSource;
  }
  const auto packed = header.pack(detect_sensitivity(common.structural_tags));
  std::copy(packed.begin(), packed.end(), bytes.begin());

  if (bytes.size() > kMaxRecordBytes) {
    return std::unexpected(KelnoError::format("grain too large (" + std::to_string(bytes.size()) +
                                              " bytes, maximum " +
                                              std::to_string(kMaxRecordBytes) + ")"));
  }
  KELNO_TRY_VOID(guard_msgpack_shape(std::span<const std::uint8_t>(bytes).subspan(kHeaderBytes)));

  const Hash hash(sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return GrainRecord{std::move(bytes), hash};
}

}  // namespace kelno::core
