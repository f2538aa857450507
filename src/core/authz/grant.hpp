#pragma once
// A grant: some verbs on some namespaces. Its one-line text form, the
// object string "<verbs> ON <namespaces>", is how a grant is stored; the
// layers above write it on GRANT and read it back to list, revoke and load
// rights.
//
// Namespace entries are compared with a request byte for byte. An empty
// list, or an entry "*", means every namespace; there is no prefix form in
// grants (trailing-star scopes are read scopes, see ns_scope.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "core/authz/verb.hpp"
#include "core/result.hpp"

namespace kelno::core {

struct Grant {
  std::vector<Verb> verbs;
  std::vector<std::string> namespaces;

  // Verb names and namespaces each sorted by byte order, duplicates dropped,
  // joined by ","; an empty namespace list prints as "*". An empty verb list
  // leaves the verb part empty, so the text then begins with a blank.
  std::string to_object_string() const;

  // Reads an object string: split at the first " ON " (case-sensitive),
  // pieces split at every "," and trimmed of Unicode white space, repeats
  // skipped, first-seen order kept. VAL-E001 for a missing " ON ", a piece
  // that is not a verb (the empty piece included) or an empty namespace.
  // The result always has at least one namespace entry.
  static Result<Grant> from_object_string(std::string_view text);

  friend bool operator==(const Grant&, const Grant&) = default;
};

}  // namespace kelno::core
