#pragma once
// The grains of one identity in one namespace. The same selection is what
// identity erasure erases and what the subject-access report shows, so the
// two never differ.
//
// Identity names are the dictionary terms equal to the subject, or starting
// with it and followed by a character that is not alphanumeric: "pat"
// selects pat, pat#visit1 and pat:thread-2, never patricia or Pat (bytes,
// case-sensitive). The grains are those with a triple naming one of them as
// subject or object (every version of a pair has one), a thread keyed by it
// or a run keyed by it; with text mentions also the grains whose postings in
// the namespace hold every token of the subject.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct IdentitySelection {
  std::vector<std::int64_t> term_ids;
  // The matched names in dictionary order, then the subject itself when it
  // was not among them.
  std::vector<std::string> identity_names;
  // Structured matches in query order, then text mentions; may repeat.
  std::vector<std::int64_t> seqs;
};

// Only reads; runs inside an open transaction as well.
Result<IdentitySelection> select_identity(Kelno& store, std::int64_t ns_id, std::string_view subject,
                                          bool text_mentions);

// The checks every identity operation makes before it reads, in order: a
// namespace pattern, a blank subject ("{label} needs a non-empty subject")
// and text mentions without a fully built text index, all VAL-E001.
Result<void> check_identity_request(Kelno& store, std::string_view label, std::string_view ns,
                                    std::string_view subject, bool text_mentions);

// The selection's sequence numbers, ascending, each once.
std::vector<std::int64_t> unique_seqs(std::vector<std::int64_t> seqs);

// True when `term` names `subject` by the rule above.
bool is_identity_name(std::string_view term, std::string_view subject);

}  // namespace kelno::store
