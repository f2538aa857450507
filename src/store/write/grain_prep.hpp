#pragma once
// One grain prepared for insertion: every value its grain row, index rows
// and embedding need, already reduced to dictionary ids, postings and flags.
// Preparation happens before the write transaction opens, so that the
// transaction holds only the inserts. A GrainPrep is consumed once and
// refers to nothing in the handle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "store/db.hpp"
#include "store/text/tokenizer.hpp"
#include "store/write/index_view.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {

struct LinkIds {
  std::int64_t own = 0;       // id of the grain's own address in lowercase hex
  std::int64_t relation = 0;  // id of the link's relation_type
  std::int64_t target = 0;    // id of the link's hash text as written
};

struct GrainPrep {
  explicit GrainPrep(const core::Hash& address) : hash(address) {}

  core::Hash hash;
  Bytes blob;
  std::string ns;
  std::int64_t ns_id = 0;
  // All three present (the grain has subject, relation and object) or none.
  std::optional<std::int64_t> s;
  std::optional<std::int64_t> p;
  std::optional<std::int64_t> o;
  // The triple also goes into the reverse index.
  bool entity = false;
  // Subject id of a grain with a subject but not a full triple.
  std::optional<std::int64_t> subject_only;
  std::optional<std::int64_t> session;
  std::optional<std::int64_t> run;
  std::optional<std::int64_t> vf;
  std::optional<std::int64_t> vt;
  std::int64_t created_at = 0;
  std::uint8_t gtype = 0;
  bool corpus = false;
  // A run's manifest link, kept in run_link_idx (is_listed_run_link).
  bool run_link = false;
  std::optional<core::Hash> parent;
  std::vector<LinkIds> links;
  // Projected text, kept only when the memory indexes text.
  std::optional<std::string> text;
  // (vocabulary id, term frequency), one per distinct token.
  std::vector<std::pair<std::int64_t, std::int64_t>> postings;
  std::int64_t doc_len = 0;
  // Text still to be embedded; cleared when `embedding` is filled.
  std::optional<std::string> embed_text;
  std::optional<std::vector<float>> embedding;
};

}  // namespace kelno::store

namespace kelno::store {

class Kelno;

// The insert of one vocabulary row (id, token).
inline constexpr std::string_view kInsertVocabSql = "INSERT INTO fts_vocab(id, term) VALUES (?1, ?2)";

// The BM25 vocabulary id of a token, interning it when new. Cached in the
// handle; a cache hit runs no statement. On a memory file a handle's first
// misses are looked up one statement each, until they have cost about what
// reading the whole vocabulary into the cache (load_vocabulary) costs; from
// then on misses are new tokens and cost one insert, or none while the
// handle defers its dictionary rows.
Result<std::int64_t> fts_term_id(Kelno& store, std::string_view term);
// Fills the vocabulary cache with every stored entry and sets the next id.
Result<void> load_vocabulary(Kelno& store);

// True when triples of `relation` also go into the reverse index.
bool is_entity_relation(const Kelno& store, std::string_view relation);

// The part of preparing a grain that reads nothing of the handle: the
// decoded record's index view, projected text and token counts. Several
// may be made at once on different threads; prep_from_decoded then finishes
// each on the handle, in order.
struct DecodedGrain {
  GrainView view;
  // The identity values besides the subject (user, observer).
  std::vector<std::string> identities;
  std::optional<std::string> text;
  // Counted only when asked (the memory indexes text now).
  std::optional<TokenFreqs> freqs;
  // With a vocabulary to look in, or once intern_ahead looked the tokens
  // up: per counted token, its id when the vocabulary cache already held it
  // (a hit there stays valid for the whole write: entries are only ever
  // added while a batch is prepared).
  std::vector<std::optional<std::int64_t>> known_ids;
  // Set for a record only the machinery may store.
  std::optional<MachineryRecord> machinery;
};
// `vocabulary`, when given, is only read; nothing may change the handle
// while the decode runs.
Result<DecodedGrain> decode_for_prep(std::span<const std::uint8_t> blob, bool count_tokens,
                                     Kelno* vocabulary = nullptr);
// Whether preparation counts tokens on this handle.
bool counts_tokens(Kelno& store);

// The namespace refusals of preparation (prep_from_decoded with
// `check_namespace`), in its order.
Result<void> check_grain_namespace(Kelno& store, const GrainView& view);
// AUT-E001 for a record only the machinery may store, outside its scope;
// checked by every preparation, whatever `check_namespace` says.
Result<void> check_machinery(const DecodedGrain& grain);

// On a backend that hands out dictionary ids itself, interns up front, a
// few statements at a time, every term and token that preparing `grains`
// (with their addresses, in this order) will ask for, in the order it would
// ask; preparation then finds them cached, with the ids it would have got
// one round trip at a time. Stops at the first grain whose preparation
// would be refused before it asks for an id. On a backend that leaves ids
// to the handle, looks the terms and the tokens the cache lacks up in the
// file (a statement for all of each where it can) or hands them out, so that
// preparation reads nothing of the file; the vocabulary is never read whole
// for it, since its size grows with the memory, not with the batch. A
// vocabulary the handle knows whole (one that was empty when the handle
// first wrote to it, or was read whole) needs nothing of the file either,
// so its tokens are left to preparation, which gives them the same ids in
// the same order. The number of leading grains it interned for: all, or
// those before the refused one.
// On a backend that hands the ids out itself, each grain's known_ids then
// holds the ids the vocabulary cache held for its tokens.
Result<std::size_t> intern_ahead(Kelno& store, std::span<const std::pair<DecodedGrain*, const core::Hash*>> grains,
                                 bool check_namespace);

// Decodes `blob`, checks its namespace when `check_namespace` (adds and
// supersedes; bundle import passes false), interns its dictionary ids and
// postings and keeps the texts still to be stored or embedded. Writes no
// grain or index row; dictionary and vocabulary entries it creates stay even
// when the write later fails.
Result<GrainPrep> prep_from_blob(Kelno& store, Bytes blob, const core::Hash& hash,
                                 bool check_namespace);
// prep_from_blob from an already decoded `blob` (decode_for_prep, with
// counts_tokens(store)); the decode's own failure is reported as
// prep_from_blob would have, before anything is interned.
Result<GrainPrep> prep_from_decoded(Kelno& store, Result<DecodedGrain> decoded, Bytes blob,
                                    const core::Hash& hash, bool check_namespace);

}  // namespace kelno::store
