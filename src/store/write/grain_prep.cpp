#include "store/write/grain_prep.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/authz/ns_scope.hpp"
#include "core/record/field_scan.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/kelno.hpp"
#include "store/recall/text_search.hpp"
#include "store/term_lookups.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::store {

namespace {
constexpr std::string_view kAttestNamespace = "agent:attest";
constexpr std::string_view kHarnessRelation = "mg:harness";
}  // namespace

namespace {

constexpr std::string_view kInternVocabSql =
    "INSERT INTO fts_vocab(term) VALUES (?1) ON CONFLICT (term) DO NOTHING RETURNING id";
constexpr std::string_view kVocabIdSql = "SELECT id FROM fts_vocab WHERE term = ?1";
constexpr std::string_view kLargestVocabIdSql = "SELECT MAX(id) FROM fts_vocab";
constexpr std::string_view kAnyVocabSql = "SELECT EXISTS (SELECT 1 FROM fts_vocab)";
constexpr std::int64_t kEntriesPerLookup = 32;

// On a backend shared by several processes the database hands out the id,
// so that two writers never give one id to two tokens.
Result<std::int64_t> server_vocab_id(Db& db, std::string_view term) {
  KELNO_TRY(auto inserted, db.query_hot(kInternVocabSql, {pt(term)}));
  if (!inserted.empty())
    if (auto id = inserted.front().integer(0)) return *id;
  KELNO_TRY(auto found, db.query_hot(kVocabIdSql, {pt(term)}));
  if (!found.empty())
    if (auto id = found.front().integer(0)) return *id;
  return std::unexpected(db_err("fts_vocab insert vanished"));
}

}  // namespace

namespace {

// Sets the next id to hand out, once: one past the largest stored.
Result<void> seed_next_vocab_id(Kelno& store) {
  VocabState& vocab = store.vocab_state();
  if (vocab.next) return {};
  KELNO_TRY(auto rows, store.db().query_hot(kLargestVocabIdSql, {}));
  const std::int64_t largest = rows.empty() ? 0 : rows.front().integer(0).value_or(0);
  vocab.next = largest + 1;
  // Ids are dense but for erasures, so the largest is about the
  // vocabulary's size: one look-up costs about as much as reading a few
  // dozen entries, and past this many misses reading it whole is cheaper
  // than going on.
  vocab.lookups_left = largest / kEntriesPerLookup;
  if (largest <= 0) {
    // An empty vocabulary is known whole from the start: every entry met
    // from now on is one this handle hands out and caches itself.
    KELNO_TRY(auto any, store.db().query_hot(kAnyVocabSql, {}));
    vocab.complete = any.empty() || any.front().integer(0).value_or(1) == 0;
  }
  return {};
}

// A token known to be neither stored nor cached gets the id the engine
// would give its row (one past the largest), so the stored rows are the
// same whether the insert runs now or is deferred. `hash` is
// TermCache::hash_of(term): the caller's miss hashed it already.
Result<std::int64_t> new_vocab_id(Kelno& store, std::string_view term, std::uint64_t hash) {
  KELNO_TRY_VOID(seed_next_vocab_id(store));
  const std::int64_t id = (*store.vocab_state().next)++;
  PendingDictionary& pending = store.pending_dictionary();
  if (pending.deferring) {
    pending.vocab.emplace_back(id, std::string(term));
  } else {
    KELNO_TRY_VOID(store.db().execute_hot(kInsertVocabSql, {id, pt(term)}));
  }
  store.fts_vocab_ids().emplace(std::string(term), id, hash);
  return id;
}

Result<std::int64_t> vocab_id(Kelno& store, std::string_view term) {
  auto& cache = store.fts_vocab_ids();
  const std::uint64_t hash = TermCache::hash_of(term);
  if (auto id = cache.find(term, hash)) return *id;
  if (!store.db().seeds_state_at_open()) {
    KELNO_TRY(auto id, server_vocab_id(store.db(), term));
    cache.emplace(std::string(term), id, hash);
    return id;
  }
  VocabState& vocab = store.vocab_state();
  if (!vocab.complete) {
    KELNO_TRY_VOID(seed_next_vocab_id(store));
    if (vocab.lookups_left > 0) {
      --vocab.lookups_left;
      KELNO_TRY(auto found, fts_term_lookup(store, term));
      if (found) return *found;
    } else {
      KELNO_TRY_VOID(load_vocabulary(store));
      if (auto id = cache.find(term, hash)) return *id;
    }
  }
  return new_vocab_id(store, term, hash);
}

// What vocab_id called on each of `tokens` in turn leaves in the cache and
// the dictionary queue (the same ids, new ones handed out in the same
// order), on a backend that leaves ids to the handle, with the tokens the
// cache lacks looked up in one statement where the backend can. `tokens`
// are distinct and none is cached.
Result<void> vocab_ids_in_turn(Kelno& store, std::span<const std::string> tokens) {
  TokenBatchLookup* batch = token_batch_lookup(store.db());
  if (batch == nullptr || tokens.size() < 2 || store.vocab_state().complete) {
    for (const std::string& token : tokens) KELNO_TRY_VOID(vocab_id(store, token));
    return {};
  }
  KELNO_TRY(auto stored, batch->lookup_tokens(tokens));
  if (stored.size() != tokens.size()) return std::unexpected(db_err("a batched token lookup lost its order"));
  auto& cache = store.fts_vocab_ids();
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (stored[k]) {
      cache.emplace(tokens[k], *stored[k]);
    } else {
      KELNO_TRY_VOID(new_vocab_id(store, tokens[k], TermCache::hash_of(tokens[k])));
    }
  }
  return {};
}

}  // namespace

Result<std::int64_t> fts_term_id(Kelno& store, std::string_view term) {
  KELNO_TRY(auto id, vocab_id(store, term));
  store.named_ids().token(id);
  return id;
}

Result<void> load_vocabulary(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query("SELECT id, term FROM fts_vocab", {}));
  auto& cache = store.fts_vocab_ids();
  std::int64_t max_id = 0;
  for (const Row& row : rows) {
    auto id = row.integer(0);
    auto term = row.text(1);
    if (!id) continue;
    max_id = std::max(max_id, *id);
    if (term) cache.emplace(std::string(*term), *id);
  }
  VocabState& vocab = store.vocab_state();
  // Ids handed out to entries not yet in the file stay taken.
  vocab.next = std::max(vocab.next.value_or(0), max_id + 1);
  vocab.complete = true;
  vocab.lookups_left = 0;
  return {};
}

bool is_entity_relation(const Kelno& store, std::string_view relation) {
  return relation == kHarnessRelation || store.entity_relations().contains(std::string(relation));
}

bool counts_tokens(Kelno& store) { return store.index_text() && !store.text_index_deferred(); }

namespace {

// The view, identities and text from the record read in place; false,
// with `out` untouched, where only the decode can say. A record that may be
// one only the machinery stores is told from the decoded record, read as
// its loaders read it, so it goes the decoding way.
bool scanned_view(std::span<const std::uint8_t> blob, DecodedGrain& out) {
  const auto scan = core::FieldScan::read(blob);
  if (!scan || may_be_machinery(*scan)) return false;
  auto view = extract_view(*scan);
  if (!view) return false;
  out.view = std::move(*view);
  for (std::string_view name : kIdentityFields) {
    if (name == kIdentityFields.front()) continue;
    if (auto value = scan->get_str(name)) out.identities.emplace_back(*value);
  }
  out.text = projected_text(*scan);
  return true;
}

}  // namespace

Result<DecodedGrain> decode_for_prep(std::span<const std::uint8_t> blob, bool count_tokens, Kelno* vocabulary) {
  DecodedGrain out;
  // Most records need only a dozen of their entries, read in place; the
  // rest are decoded whole, which also reports a record's defects.
  if (!scanned_view(blob, out)) {
    KELNO_TRY(auto grain, core::deserialize_blob(blob));
    out.view = extract_view(grain);
    out.identities = collect_identities(grain.fields, /*with_subject=*/false);
    out.text = projected_text(grain);
    out.machinery = machinery_record(grain);
  }
  if (out.text && count_tokens) {
    out.freqs = token_freqs(*out.text);
    if (vocabulary != nullptr) {
      const TermCache& cache = vocabulary->fts_vocab_ids();
      out.known_ids.reserve(out.freqs->entries.size());
      for (const auto& entry : out.freqs->entries) out.known_ids.push_back(cache.find(entry.first));
    }
  }
  return out;
}

Result<void> check_grain_namespace(Kelno& store, const GrainView& view) {
  KELNO_TRY_VOID(core::require_writable_ns(view.namespace_));
  if (view.namespace_ == kAttestNamespace && !store.attesting()) {
    return std::unexpected(core::KelnoError::validation(
        "namespace \"agent:attest\" is reserved for attestations the store writes itself — use "
        "set_signing_key / attest, not add"));
  }
  return {};
}

Result<void> check_machinery(const DecodedGrain& grain) {
  if (grain.machinery && !MachineryWrite::open()) return std::unexpected(host_write_refused(*grain.machinery));
  return {};
}

namespace {

// The dictionary terms prep_from_decoded asks ids for, in its order.
void append_grain_terms(const GrainView& view, const core::Hash& hash, std::vector<std::string_view>& out,
                        std::vector<std::string>& own) {
  out.push_back(view.namespace_);
  if (view.subject && view.relation && view.object) {
    out.insert(out.end(), {*view.subject, *view.relation, *view.object});
  } else if (view.subject) {
    out.push_back(*view.subject);
  }
  if (view.session_id) out.push_back(*view.session_id);
  if (!view.links.empty()) {
    own.push_back(hash.to_hex());
    out.push_back(own.back());
    for (const auto& [relation, target] : view.links) out.insert(out.end(), {relation, target});
  }
  if (view.run_id) out.push_back(*view.run_id);
}

}  // namespace

Result<std::size_t> intern_ahead(Kelno& store, std::span<const std::pair<DecodedGrain*, const core::Hash*>> grains,
                                 bool check_namespace) {
  if (grains.empty()) return 0;
  // A backend that leaves ids to the handle: the terms and text-search
  // tokens are looked up in the file here, or handed out, rather than while
  // the grains are prepared, which may run on a helper beside a write on the
  // same connection. The batch defers its dictionary rows, and neither cache
  // drops anything until it ends, so preparation finds every one of them
  // cached.
  const bool handle_ids = store.db().seeds_state_at_open();
  std::vector<std::string_view> terms;
  // The addresses in hex, kept while `terms` points into them.
  std::vector<std::string> own;
  own.reserve(grains.size());
  std::vector<std::string> tokens;
  std::unordered_set<std::string_view> asked;
  const TermCache& vocab = store.fts_vocab_ids();
  bool tokens_asked = store.index_text() && !store.text_index_deferred();
  if (tokens_asked && handle_ids) {
    // A vocabulary the handle knows whole needs nothing of the file for a
    // token: a miss is a new token, and its id is the handle's to give. The
    // tokens are then left to preparation, which looks every one of them up
    // in the cache in any case and gives the new ones their ids in this same
    // order (grain by grain, each grain's tokens in turn); a batch written in
    // slices does that on a helper, beside the writes, rather than here.
    KELNO_TRY_VOID(seed_next_vocab_id(store));
    if (store.vocab_state().complete) tokens_asked = false;
  }
  std::size_t covered = 0;
  for (const auto& [grain, hash] : grains) {
    if (check_namespace && !check_grain_namespace(store, grain->view)) break;
    if (!check_machinery(*grain)) break;
    if (!check_engine_namespace(store, grain->view.namespace_)) break;
    ++covered;
    append_grain_terms(grain->view, *hash, terms, own);
    if (!tokens_asked || !grain->text || !grain->freqs) continue;
    const auto& entries = grain->freqs->entries;
    // Where the server hands the ids out, those the cache holds are kept
    // for preparation, which would look each token up again (a hit stays
    // valid for the whole write).
    std::vector<std::optional<std::int64_t>>& known = grain->known_ids;
    if (!handle_ids) known.resize(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k < known.size() && known[k]) continue;
      const std::string& token = entries[k].first;
      if (const auto id = vocab.find(token)) {
        if (!handle_ids) known[k] = id;
        continue;
      }
      if (!asked.insert(token).second) continue;
      tokens.push_back(token);
    }
  }
  if (handle_ids) {
    KELNO_TRY_VOID(term_ids_in_turn(store, terms));
    KELNO_TRY_VOID(vocab_ids_in_turn(store, tokens));
    return covered;
  }
  KELNO_TRY(auto ids, store.intern_terms_and_tokens(terms, tokens));
  if (!ids) return covered;
  auto& cache = store.fts_vocab_ids();
  for (std::size_t i = 0; i < tokens.size() && i < ids->size(); ++i) cache.emplace(std::move(tokens[i]), (*ids)[i]);
  return covered;
}

Result<GrainPrep> prep_from_blob(Kelno& store, Bytes blob, const core::Hash& hash,
                                 bool check_namespace) {
  auto decoded = decode_for_prep(std::span<const std::uint8_t>(blob), counts_tokens(store));
  return prep_from_decoded(store, std::move(decoded), std::move(blob), hash, check_namespace);
}

Result<GrainPrep> prep_from_decoded(Kelno& store, Result<DecodedGrain> decoded, Bytes blob,
                                    const core::Hash& hash, bool check_namespace) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  GrainView& view = decoded->view;
  if (check_namespace) KELNO_TRY_VOID(check_grain_namespace(store, view));
  KELNO_TRY_VOID(check_machinery(*decoded));
  KELNO_TRY_VOID(check_engine_namespace(store, view.namespace_));

  // Identities become known identities of their namespace as they are
  // written, not only at the next open: egress replaces known identities
  // inside other grains' texts, and a name written after the open must not
  // slip through.
  if (AnonGate& gate = store.anon(); gate.egress_floor || gate.policies.contains(view.namespace_)) {
    if (view.subject) gate.remember_identity(view.namespace_, *view.subject);
    for (const std::string& value : decoded->identities) gate.remember_identity(view.namespace_, value);
  }

  GrainPrep prep(hash);
  KELNO_TRY(prep.ns_id, store.term_id(view.namespace_));
  if (view.subject && view.relation && view.object) {
    KELNO_TRY(prep.s, store.term_id(*view.subject));
    KELNO_TRY(prep.p, store.term_id(*view.relation));
    KELNO_TRY(prep.o, store.term_id(*view.object));
    prep.entity = is_entity_relation(store, *view.relation);
  } else if (view.subject) {
    KELNO_TRY(prep.subject_only, store.term_id(*view.subject));
  }
  if (view.session_id) {
    KELNO_TRY(prep.session, store.term_id(*view.session_id));
  }

  std::optional<std::string>& text = decoded->text;
  const bool embeds = text && store.embedder();
  if (text && store.index_text()) {
    // Tokens are counted already; the text itself is needed again only to
    // be embedded.
    prep.text = embeds ? *text : std::move(*text);
    if (!store.text_index_deferred()) {
      // Counted by the decode when the caller passed counts_tokens(store);
      // counted here otherwise, so the postings never depend on the caller.
      if (!decoded->freqs) decoded->freqs = token_freqs(*prep.text);
      const TokenFreqs& freqs = *decoded->freqs;
      prep.doc_len = freqs.total;
      prep.postings.reserve(freqs.entries.size());
      const std::vector<std::optional<std::int64_t>>& known = decoded->known_ids;
      for (std::size_t k = 0; k < freqs.entries.size(); ++k) {
        const auto& [token, count] = freqs.entries[k];
        if (k < known.size() && known[k]) {
          store.named_ids().token(*known[k]);
          prep.postings.emplace_back(*known[k], count);
          continue;
        }
        KELNO_TRY(auto vid, fts_term_id(store, token));
        prep.postings.emplace_back(vid, count);
      }
    }
  }
  if (embeds) prep.embed_text = std::move(text);

  if (!view.links.empty()) {
    KELNO_TRY(auto own, store.term_id(hash.to_hex()));
    for (const auto& [relation, target] : view.links) {
      KELNO_TRY(auto rel_id, store.term_id(relation));
      KELNO_TRY(auto target_id, store.term_id(target));
      prep.links.push_back({own, rel_id, target_id});
    }
  }
  if (view.run_id) {
    KELNO_TRY(prep.run, store.term_id(*view.run_id));
  }
  prep.run_link = store.keeps_run_links() && is_listed_run_link(view.namespace_, decoded->machinery);
  // A malformed derived_from never fails a write.
  if (view.derived_from) {
    if (auto parent = core::Hash::from_hex(*view.derived_from)) prep.parent = *parent;
  }
  prep.ns = std::move(view.namespace_);
  prep.vf = view.valid_from;
  prep.vt = view.valid_to;
  prep.created_at = view.created_at;
  prep.gtype = view.gtype;
  prep.corpus = view.corpus_export;
  prep.blob = std::move(blob);
  return prep;
}

}  // namespace kelno::store
