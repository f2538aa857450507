/*
 * Turns a grain into the fields the structural indexes store and the text that is indexed and
 * embedded. Both grain forms, the fully decoded one and the one scanned in place, go through the
 * same templates, so a field or text rule changed there changes for both. Only the corpus flag and
 * the links need nested values; the decoded overload adds them after the scalar fields, while the
 * scan overload declines such grains.
 */
#include "store/write/index_view.hpp"

#include "core/text/trim.hpp"
#include "store/clock.hpp"

namespace kelno::store {

namespace {

using core::GrainType;

// Compared with the numeric grain type; only this kind has its "context" looked at.
constexpr std::uint8_t kCorpusKind = 5;
constexpr std::string_view kEngineNamespacePrefix = "agent:";

template <class Grain>
std::optional<std::string> opt_str(const Grain& g, std::string_view name) {
  // The copy owns its text, so the view stays valid after the grain is gone.
  if (auto v = g.get_str(name)) return std::string(*v);
  return std::nullopt;
}

// Every part of the view but the corpus flag and the links.
template <class Grain>
GrainView scalar_view(const Grain& grain, core::GrainType type) {
  GrainView v;
  v.namespace_ = opt_str(grain, "namespace").value_or(std::string(kDefaultNamespace));
  v.subject = opt_str(grain, "subject");
  v.relation = opt_str(grain, "relation");
  v.object = opt_str(grain, "object");
  v.session_id = opt_str(grain, "session_id");
  v.valid_from = grain.get_i64("valid_from");
  v.valid_to = grain.get_i64("valid_to");
  // The clock is read only when needed: it may consult the environment.
  if (auto at = grain.get_i64("created_at")) {
    v.created_at = *at;
  } else {
    v.created_at = now_ms();
  }
  v.gtype = static_cast<std::uint8_t>(type);
  v.run_id = opt_str(grain, "run_id");
  v.derived_from = opt_str(grain, "derived_from");
  return v;
}

template <class Grain>
GrainType kind_of(const Grain& grain) {
  // One grain form exposes the type as a method, the other as a data member; the test picks
  // whichever compiles.
  if constexpr (requires { grain.grain_type(); }) {
    return grain.grain_type();
  } else {
    return grain.grain_type;
  }
}

// An observation keeps the text its caller gave as `content` in its
// object, so that object is its text. The engine's own observations (audit
// entries, run journals, trigger firings) live in the "agent:" namespaces
// and stay out of the text index and the embedder.
template <class Grain>
bool object_is_text(const Grain& grain) {
  if (kind_of(grain) != GrainType::Observation) return false;
  const auto ns = grain.get_str("namespace");
  // A grain without a namespace counts as outside the engine's, so its object is still text.
  return !(ns && ns->starts_with(kEngineNamespacePrefix));
}

template <class Grain>
std::optional<std::string> projected_text_of(const Grain& grain) {
  if (auto et = grain.get_str("embedding_text"); et && !core::is_blank(*et)) return std::string(*et);
  auto s = grain.get_str("subject");
  auto p = grain.get_str("relation");
  auto o = grain.get_str("object");
  auto content = grain.get_str("content");
  std::optional<std::string> out;
  // All three parts are needed: subject "pat", relation "likes", object "tea" and content "daily"
  // give "pat likes tea daily", but without the relation only "daily" remains, unless the object
  // itself counts as text.
  if (s && p && o) {
    out.emplace();
    // The 3 covers two spaces inside the triple and one before the content.
    out->reserve(s->size() + p->size() + o->size() + 3 + (content ? content->size() : 0));
    out->append(*s).append(" ").append(*p).append(" ").append(*o);
  } else if (o && object_is_text(grain)) {
    out.emplace(*o);
  }
  if (content) {
    if (out) {
      out->push_back(' ');
      out->append(*content);
    } else {
      out.emplace(*content);
    }
  }
  return out;
}

}  // namespace

GrainView extract_view(const core::DeserializedGrain& grain) {
  GrainView v = scalar_view(grain, grain.grain_type);
  if (v.gtype == kCorpusKind) {
    if (const auto* ctx = grain.find("context"); ctx && ctx->is_object()) {
      auto it = ctx->find("corpus_export");
      // Only a boolean true sets the flag; a string "true" or a number 1 leaves it false.
      v.corpus_export = it != ctx->end() && it->is_boolean() && it->get<bool>();
    }
  }
  if (const auto* rel = grain.find("related_to"); rel && rel->is_array()) {
    for (const auto& e : *rel) {
      if (!e.is_object()) continue;
      auto rt = e.find("relation_type");
      auto h = e.find("hash");
      // A malformed element is skipped alone; the well-formed ones around it keep their order.
      if (rt == e.end() || h == e.end() || !rt->is_string() || !h->is_string()) continue;
      v.links.emplace_back(rt->get<std::string>(), h->get<std::string>());
    }
  }
  return v;
}

std::optional<std::string> projected_text(const core::DeserializedGrain& grain) { return projected_text_of(grain); }

std::optional<GrainView> extract_view(const core::FieldScan& grain) {
  // Presence alone decides, even if the value would yield no links, so a caller getting none must
  // decode the record and use the other overload.
  if (grain.contains("related_to")) return std::nullopt;
  // Other kinds may carry a "context", since the decoded path ignores it for them too.
  if (static_cast<std::uint8_t>(grain.grain_type()) == kCorpusKind && grain.contains("context")) return std::nullopt;
  return scalar_view(grain, grain.grain_type());
}

std::optional<std::string> projected_text(const core::FieldScan& grain) { return projected_text_of(grain); }

}  // namespace kelno::store
