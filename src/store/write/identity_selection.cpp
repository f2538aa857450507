/*
 * Finds what belongs to one subject within a namespace: dictionary terms naming it, grains whose
 * triples, sessions or runs use those terms, and, on request, grains whose indexed text holds all
 * its tokens. check_identity_request does the validation, which select_identity does not repeat.
 * The selection only reads the database, and its seqs can hold duplicates, which unique_seqs
 * removes.
 */
#include "store/write/identity_selection.hpp"

#include <algorithm>
#include <set>

#include "core/text/null_bytes.hpp"
#include "core/authz/ns_scope.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "store/kelno.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/tokenizer.hpp"

namespace kelno::store {

namespace {

// Each placeholder takes the same comma-separated id list, while the namespace stays a bound
// parameter. The list must not be empty, hence the guard in select_identity.
constexpr std::string_view kStructuredMatches =
    "SELECT DISTINCT seq FROM triples WHERE ns=?1 AND (s IN ({}) OR o IN ({})) "
    "UNION SELECT seq FROM thread_idx WHERE ns=?1 AND session IN ({}) "
    "UNION SELECT seq FROM run_idx WHERE ns=?1 AND run IN ({})";

constexpr std::string_view kMentionsNeedIndex =
    "text-mention erasure needs the text index on and fully built for this memory (the BM25 index is what "
    "makes prose mentions findable; finish the deferred rebuild first)";

}  // namespace

Result<void> check_identity_request(Kelno& store, std::string_view label, std::string_view ns,
                                    std::string_view subject, bool text_mentions) {
  KELNO_TRY_VOID(core::require_exact_ns(label, ns));
  KELNO_TRY_VOID(core::refuse_null_bytes("namespace", ns));
  KELNO_TRY_VOID(core::refuse_null_bytes("subject", subject));
  // Trimming serves only this test; the subject is not altered for later use.
  if (core::trim_white_space(subject).empty()) {
    return std::unexpected(KelnoError::validation(core::fill("{} needs a non-empty subject", {label})));
  }
  if (text_mentions && (!store.index_text() || store.text_index_deferred())) {
    return std::unexpected(KelnoError::validation(std::string(kMentionsNeedIndex)));
  }
  return {};
}

std::vector<std::int64_t> unique_seqs(std::vector<std::int64_t> seqs) {
  std::ranges::sort(seqs);
  seqs.erase(std::ranges::unique(seqs).begin(), seqs.end());
  return seqs;
}

// Accepts the subject itself or the subject followed by a character that is not alphanumeric. For
// subject "user:ann", "user:ann/phone" matches but "user:anna" does not, since the next character
// is a letter.
bool is_identity_name(std::string_view term, std::string_view subject) {
  if (!term.starts_with(subject)) return false;
  if (term.size() == subject.size()) return true;
  std::size_t pos = subject.size();
  return !core::is_alphanumeric(core::decode_utf8(term, pos));
}

Result<IdentitySelection> select_identity(Kelno& store, std::int64_t ns_id, std::string_view subject,
                                          bool text_mentions) {
  Db& db = store.db();
  IdentitySelection out;
  // LIKE only narrows the dictionary (it folds ASCII case); the byte rule
  // decides.
  KELNO_TRY(auto rows, db.query("SELECT id, term FROM terms WHERE term LIKE ?1 ESCAPE '\\'",
                                {SqlValue{like_escape(subject) + "%"}}));
  // The dictionary query has no namespace condition, so the ids and names gathered here can come
  // from terms used elsewhere; only the seqs are limited to ns_id.
  bool exact = false;
  for (const Row& row : rows) {
    auto id = row.integer(0);
    auto term = row.text(1);
    if (!id || !term || !is_identity_name(*term, subject)) continue;
    exact = exact || *term == subject;
    out.term_ids.push_back(*id);
    out.identity_names.emplace_back(*term);
  }
  // The subject is thus listed even when the dictionary has no such term.
  if (!exact) out.identity_names.emplace_back(subject);

  if (!out.term_ids.empty()) {
    const std::string ids = seq_csv(out.term_ids);
    KELNO_TRY(auto seqs, db.query(core::fill(kStructuredMatches, {ids, ids, ids, ids}), {ns_id}));
    for (const Row& row : seqs) {
      if (auto seq = row.integer(0)) out.seqs.push_back(*seq);
    }
  }

  if (text_mentions) {
    std::vector<std::string> tokens = tokenize(subject);
    std::ranges::sort(tokens);
    tokens.erase(std::ranges::unique(tokens).begin(), tokens.end());
    // Unset means no token has been handled yet, which differs from an empty set. A subject that
    // yields no tokens leaves it unset and adds no mentions.
    std::optional<std::set<std::int64_t>> mentions;
    for (const std::string& token : tokens) {
      KELNO_TRY(auto vocab_id, fts_term_lookup(store, token));
      std::set<std::int64_t> found;
      if (vocab_id) {
        KELNO_TRY(auto posts, db.query("SELECT seq FROM fts_post WHERE term=?1 AND ns=?2", {*vocab_id, ns_id}));
        for (const Row& row : posts) {
          if (auto seq = row.integer(0)) found.insert(*seq);
        }
      }
      // Intersects token by token: if the first is in grains 3, 5 and 9 and the second in 5 and 9,
      // then 5 and 9 remain. Token order and distance in the text play no part. A token missing
      // from the vocabulary gives an empty set, which ends the search with no mentions.
      if (mentions) {
        std::erase_if(*mentions, [&](std::int64_t seq) { return !found.contains(seq); });
      } else {
        mentions = std::move(found);
      }
      if (mentions->empty()) break;
    }
    // A grain matched both by structure and by text appears twice in seqs.
    if (mentions) out.seqs.insert(out.seqs.end(), mentions->begin(), mentions->end());
  }
  return out;
}

}  // namespace kelno::store
