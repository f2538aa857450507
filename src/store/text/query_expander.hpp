#pragma once
// Query expansion for free-text recall: one query to a few alternative
// phrasings, each replacing exactly one word by one synonym, so that a search
// for a phone can also find a grain that speaks of a mobile.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::store {

class QueryExpander {
 public:
  QueryExpander() = default;
  QueryExpander(const QueryExpander&) = delete;
  QueryExpander& operator=(const QueryExpander&) = delete;
  virtual ~QueryExpander() = default;

  // Alternative phrasings in search order; empty when there are none.
  virtual std::vector<std::string> expand(std::string_view query) const = 0;
};

// A fixed table of English synonyms, compiled in.
class EnglishExpander final : public QueryExpander {
 public:
  explicit EnglishExpander(std::size_t max_expansions) : max_expansions_(max_expansions) {}

  // Phrasings come out normalized (lowercase, single spaces, outer
  // punctuation of each word stripped), word position first, table order
  // second; the normalized query itself is never returned. Expansion stops
  // once `max_expansions` phrasings are collected (at least one is returned
  // when any exists, even for a limit of 0).
  std::vector<std::string> expand(std::string_view query) const override;

 private:
  std::size_t max_expansions_;
};

}  // namespace kelno::store
