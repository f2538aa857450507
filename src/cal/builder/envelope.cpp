/*
 * Fills in the parts of a grain that do not depend on its kind, after the kind's own builder has
 * run. Typed envelope keys are read into their members, links and content references are parsed
 * entry by entry, and the keys left over are sorted by the lists in field_access into context
 * extras or extra fields. The up-front check stands apart: it has to run before the kind builders,
 * because the event builder takes `run_id` as already valid. A refusal can leave the grain half
 * filled, so the caller must drop it, as build_typed_grain does.
 */
#include "cal/builder/envelope.hpp"

#include <cmath>
#include <cstring>

#include "core/grain/grain_type.hpp"
#include "core/grain/workflow.hpp"
#include "core/hash.hpp"
#include "core/json/float_format.hpp"
#include "core/text/fill.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

using core::fill;
using core::KelnoError;

constexpr std::size_t kMaxLinks = 64;
// Counted in bytes of UTF-8, not characters: a relation written in two-byte letters can hold 128
// of them. The refusal text spells out 256 itself, so the two must change together.
constexpr std::size_t kMaxRelationBytes = 256;
constexpr std::size_t kMaxContentRefs = 256;

std::unexpected<KelnoError> refuse(std::string message) {
  return std::unexpected(KelnoError::validation(std::move(message)));
}

// Works on decoded code points because bytes 0x80 to 0x9F also occur inside ordinary letters: "É"
// is C3 89, and a byte-wise test would take its second byte for a control character. The loop
// relies on decode_utf8 moving `pos` forward.
bool has_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = core::decode_utf8(s, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

std::string joined_host_addable() {
  std::string out;
  for (std::string_view name : core::registry::host_addable_type_names()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// A value that is not an object passes, since find_key finds nothing in it; missing fields are for
// the kind builders to refuse. Strings nested in arrays or objects are not searched for byte 0.
core::Result<void> check_fields_up_front(const Fields& fields) {
  if (const auto* run_id = find_key(fields, "run_id"); run_id != nullptr && !run_id->is_null()) {
    if (!run_id->is_string()) return refuse("'run_id' must be a string");
    KELNO_TRY_VOID(core::validate_run_id(run_id->get_ref<const std::string&>()));
  }
  if (!fields.is_object()) return {};
  for (const auto& [key, value] : fields.items()) {
    if (!value.is_string()) continue;
    const auto& s = value.get_ref<const std::string&>();
    // The length is passed explicitly because a std::string can carry a zero byte in its middle,
    // where a C-string search would simply stop.
    if (std::memchr(s.data(), 0, s.size()) != nullptr)
      return refuse(
          fill("field '{}' contains null bytes, which are not permitted in text fields", {key}));
  }
  return {};
}

// The Result carries a refusal and the optional inside it tells whether links were given. An empty
// array is therefore not the same as an absent key: it yields an engaged, empty list, which
// apply_common assigns.
core::Result<std::optional<std::vector<core::RelatedTo>>> parse_related_to(const Fields& fields) {
  const auto* value = find_key(fields, "related_to");
  if (value == nullptr || value->is_null()) return std::optional<std::vector<core::RelatedTo>>{};
  if (!value->is_array())
    return refuse("'related_to' must be an array of {hash, relation_type, weight?} objects");
  // Tested before the reserve, so an oversized array is refused without allocating for it. 64
  // entries pass and 65 do not.
  if (value->size() > kMaxLinks)
    return refuse(fill("'related_to' has {} entries; the maximum is {}",
                       {core::num_u(value->size()), core::num_u(kMaxLinks)}));
  std::vector<core::RelatedTo> links;
  links.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& e = (*value)[i];
    const std::string at = core::num_u(i);
    if (!e.is_object())
      return refuse(fill("'related_to[{}]' must be an object with 'hash' and 'relation_type'", {at}));
    // Unknown keys are refused rather than dropped, so a misspelled "wieght" is reported instead
    // of losing the weight. This runs before the required keys are looked for, so a misspelled
    // "hash" is named as an unknown key, not as a missing one.
    for (const auto& [key, _] : e.items())
      if (key != "hash" && key != "relation_type" && key != "weight")
        return refuse(fill(
            "'related_to[{}]' has unknown key '{}'; accepted keys: hash, relation_type, weight",
            {at, key}));
    auto hash = e.find("hash");
    if (hash == e.end() || !hash->is_string())
      return refuse(fill("'related_to[{}]' requires a string 'hash'", {at}));
    auto parsed = core::Hash::from_hex(hash->get_ref<const std::string&>());
    if (!parsed)
      return refuse(fill(
          "'related_to[{}].hash' is not a valid content address (expected 64 hex characters)",
          {at}));
    auto rel = e.find("relation_type");
    if (rel == e.end() || !rel->is_string())
      return refuse(fill("'related_to[{}]' requires a string 'relation_type'", {at}));
    const auto& relation = rel->get_ref<const std::string&>();
    if (is_blank(relation))
      return refuse(fill("'related_to[{}].relation_type' must be non-empty", {at}));
    if (relation.size() > kMaxRelationBytes)
      return refuse(fill("'related_to[{}].relation_type' exceeds 256 bytes", {at}));
    if (has_control(relation))
      return refuse(fill("'related_to[{}].relation_type' contains control characters", {at}));
    // A relation with this prefix has to name a workflow node after the second colon. The bare
    // prefix would pass the tests above, being neither blank nor too long, and yet point at no
    // step.
    if (relation.starts_with("mg:step_action:")) {
      auto node = core::step_action_node(relation);
      if (!node || is_blank(*node))
        return refuse(fill(
            "'related_to[{}].relation_type' is an mg:step_action link with no node id", {at}));
    }
    std::optional<double> weight;
    // A null weight counts as absent. JSON text cannot express NaN or infinity, but a JSON value
    // built in code can hold them, hence the finite test. No range is imposed, so a negative
    // weight is kept.
    if (auto w = e.find("weight"); w != e.end() && !w->is_null()) {
      if (!w->is_number() || !std::isfinite(w->get<double>()))
        return refuse(fill("'related_to[{}].weight' must be a finite number", {at}));
      weight = w->get<double>();
    }
    // Addresses are lower-case hex everywhere else in the system; an
    // upper-case link would never equal the address it names.
    links.push_back(core::RelatedTo{parsed->to_hex(), relation, weight});
  }
  return std::optional<std::vector<core::RelatedTo>>(std::move(links));
}

// A host's references to content, stored as the grain's own field (never
// as context), so the record carries its header flag and erasure finds the
// blobs it names.
core::Result<std::vector<core::ContentRef>> parse_content_refs(const Fields& fields) {
  std::vector<core::ContentRef> refs;
  const auto* value = find_key(fields, "content_refs");
  if (value == nullptr || value->is_null()) return refs;
  if (!value->is_array())
    return refuse("'content_refs' must be an array of {uri, modality?, mime_type?, checksum?, size_bytes?, "
                  "metadata?} objects");
  if (value->size() > kMaxContentRefs)
    return refuse(fill("'content_refs' has {} entries; the maximum is {}",
                       {core::num_u(value->size()), core::num_u(kMaxContentRefs)}));
  refs.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& e = (*value)[i];
    const std::string at = core::num_u(i);
    core::ContentRef ref;
    // A bare text is the reference's URI (a pack's "blob:" names become one).
    if (e.is_string()) {
      ref.uri = e.get<std::string>();
      if (is_blank(ref.uri)) return refuse(fill("'content_refs[{}]' requires a non-empty string 'uri'", {at}));
      refs.push_back(std::move(ref));
      continue;
    }
    if (!e.is_object()) return refuse(fill("'content_refs[{}]' must be an object with a 'uri', or a URI", {at}));
    for (const auto& [key, field] : e.items()) {
      if (key == "metadata") {
        // Metadata is kept as whatever JSON it is, with no check of its shape; null leaves it
        // unset.
        if (!field.is_null()) ref.metadata = field;
        continue;
      }
      if (key == "size_bytes") {
        if (field.is_null()) continue;
        // A parsed non-negative literal is stored as unsigned, while a value assigned from a
        // signed C++ integer is stored as signed, so both forms have to be admitted. A float is
        // refused even when whole: 1024 passes, 1024.0 does not.
        if (!field.is_number_unsigned() && !(field.is_number_integer() && field.get<std::int64_t>() >= 0))
          return refuse(fill("'content_refs[{}].size_bytes' must be a non-negative integer", {at}));
        ref.size_bytes = field.get<std::uint64_t>();
        continue;
      }
      // Maps a key to the optional member it fills. `uri` has no entry because its member is a
      // plain string, so a null pointer means an unknown key unless the key is `uri`. The refusal
      // below is what makes the later write through `text` valid.
      std::optional<std::string>* text = key == "modality"    ? &ref.modality
                                         : key == "mime_type" ? &ref.mime_type
                                         : key == "checksum"  ? &ref.checksum
                                                              : nullptr;
      if (key != "uri" && text == nullptr)
        return refuse(fill("'content_refs[{}]' has unknown key '{}'; accepted keys: uri, modality, mime_type, "
                           "checksum, size_bytes, metadata",
                           {at, key}));
      // Null means absent for the optional texts. A null `uri` goes on to the string test and is
      // refused there, because the reference cannot do without it.
      if (field.is_null() && key != "uri") continue;
      if (!field.is_string()) return refuse(fill("'content_refs[{}].{}' must be a string", {at, key}));
      if (key == "uri") {
        ref.uri = field.get<std::string>();
      } else {
        *text = field.get<std::string>();
      }
    }
    // Also catches an object that has no `uri` key at all, since the loop then leaves ref.uri
    // unset.
    if (is_blank(ref.uri)) return refuse(fill("'content_refs[{}]' requires a non-empty string 'uri'", {at}));
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Picks the envelope keys that have no typed member, such as `temporal_type` or `origin_did`.
// `content_refs` is named separately because it is in the common list but not in the excluded one;
// without that test it would be stored both as a field and as context. No result, rather than an
// empty object, lets apply_common leave the context untouched.
std::optional<nlohmann::json> collect_context_extras(const Fields& fields,
                                                     std::string_view grain_type) {
  if (!fields.is_object()) return std::nullopt;
  auto own = type_known_fields(grain_type);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : fields.items()) {
    if (value.is_null() || !contains(common_fields(), key) ||
        contains(context_excluded_fields(), key) || contains(own, key) || key == "content_refs")
      continue;
    out[key] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A key that belongs to another kind counts as extra here: `premises` on a fact is kept this way,
// while on a reasoning grain it is that kind's own.
std::map<std::string, nlohmann::json> collect_extra_fields(const Fields& fields,
                                                           std::string_view grain_type) {
  std::map<std::string, nlohmann::json> out;
  if (!fields.is_object()) return out;
  auto own = type_known_fields(grain_type);
  for (const auto& [key, value] : fields.items()) {
    if (value.is_null() || contains(common_fields(), key) || contains(own, key)) continue;
    // The JSON object iterates in key order, the order of this map, so hinting at the end makes
    // each insertion cheap.
    out.emplace_hint(out.end(), key, value);
  }
  return out;
}

// Most members are written only when their key gives a usable value, so what the kind builder or
// the defaults set survives an absent key. A text or number of the wrong type counts as absent,
// not as an error. `content_refs` and `extra_fields` are the exceptions: they are assigned
// whatever the input holds.
core::Result<void> apply_common(const Fields& fields, std::string_view grain_type,
                                core::GrainCommon& c) {
  if (auto v = read_text(fields, "namespace")) c.namespace_ = std::move(v);
  if (auto v = read_text(fields, "user_id")) c.user_id = std::move(v);
  if (auto v = read_number(fields, "confidence")) {
    // Written as a negated range test so that NaN is refused: it fails both comparisons, whereas
    // testing for below 0 or above 1 would let it through.
    if (!(*v >= 0.0 && *v <= 1.0))
      return refuse(fill("confidence must be between 0.0 and 1.0, got {}",
                         {core::format_float_plain(*v)}));
    c.confidence = *v;
  }
  if (auto v = read_text(fields, "source_type")) c.source_type = std::move(v);
  {
    // KELNO_TRY declares `v` in the enclosing scope, so each time field gets a block of its own.
    // checked_integer refuses a fraction such as 1.5 here, where read_integer would pass over it.
    KELNO_TRY(auto v, checked_integer(fields, "created_at"));
    if (v) c.created_at = v;
  }
  {
    KELNO_TRY(auto v, checked_integer(fields, "valid_from"));
    if (v) c.valid_from = v;
  }
  {
    KELNO_TRY(auto v, checked_integer(fields, "valid_to"));
    if (v) c.valid_to = v;
  }
  {
    KELNO_TRY(auto v, checked_integer(fields, "system_valid_from"));
    if (v) c.system_valid_from = v;
  }
  {
    KELNO_TRY(auto v, checked_integer(fields, "system_valid_to"));
    if (v) c.system_valid_to = v;
  }
  if (auto v = read_number(fields, "importance")) c.importance = v;
  if (auto v = read_text(fields, "embedding_text")) c.embedding_text = std::move(v);
  if (auto v = read_text(fields, "derived_from")) c.derived_from = std::move(v);
  KELNO_TRY(auto links, parse_related_to(fields));
  if (links) c.related_to = std::move(*links);
  KELNO_TRY(c.content_refs, parse_content_refs(fields));
  if (auto v = read_text(fields, "author_did")) c.author_did = std::move(v);
  // A present `tags`, null included, hides `structural_tags`.
  const auto* tags = find_key(fields, "tags");
  if (tags == nullptr) tags = find_key(fields, "structural_tags");
  if (tags != nullptr && tags->is_array()) {
    // Entries that are not strings are dropped, so [1, "a"] gives one tag. If nothing is left, the
    // grain's tags stay as they were.
    auto items = text_items(*tags);
    if (!items.empty()) c.structural_tags = std::move(items);
  }

  if (auto extras = collect_context_extras(fields, grain_type)) {
    // Starts from any context object the kind builder has already stored, so its keys survive
    // unless an extra of the same name overwrites them. A context that is not an object is
    // replaced.
    nlohmann::json merged =
        c.context && c.context->is_object() ? *c.context : nlohmann::json::object();
    for (auto& [key, value] : extras->items()) merged[key] = value;
    c.context = std::move(merged);
  }
  c.extra_fields = collect_extra_fields(fields, grain_type);
  return {};
}

// Separates three reasons for a failed dispatch: a name the registry does not know, a known kind
// that hosts may not create, and a host-addable kind without a matching branch. The last arises
// only when the registry and the table in build_typed_grain disagree, so a new host-addable kind
// needs a branch there.
std::string unbuildable_type_message(std::string_view grain_type) {
  const std::string list = joined_host_addable();
  auto kind = core::registry::from_str(grain_type);
  if (!kind) return fill("unknown grain type: '{}'. Valid types: {}.", {grain_type, list});
  const auto& meta = core::registry::meta(*kind);
  if (!meta.host_addable)
    return fill(
        "grain type '{}' is engine-authored and cannot be created by a host. It is emitted by "
        "an analyzer and moved through review by the audit path — query it with RECALL {}. "
        "Host-addable types: {}.",
        {meta.name, meta.plural, list});
  return fill(
      "grain type '{}' is declared host-addable but has no builder — this is an Kelno bug, "
      "please report it. Types that do build: {}.",
      {meta.name, list});
}

}  // namespace kelno::cal
