// A batch write's names given ids in turn, with the names the cache lacks
// looked up in the file together first: the ids, the order new ids are
// handed out in, and the refusal of a name holding a NUL must be those of
// term_id called on each name in turn, whatever the cache holds and whether
// a batch holds its dictionary rows back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/term_lookups.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using Dictionary = std::vector<std::pair<std::int64_t, std::string>>;

constexpr int kStored = 40;

std::string stored_name(int i) { return "stored-" + std::to_string(i); }

// (id, term) of every stored term, in id order.
Dictionary stored_dictionary(TempMemory& m) {
  Dictionary out;
  auto rows = m.store().db().query("SELECT id, term FROM terms ORDER BY id", {});
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const Row& row : *rows) out.emplace_back(*row.integer(0), std::string(row.text(1).value_or("")));
  return out;
}

// Names stored before the call, none of them cached (then a cache of
// `capacity` entries).
void store_names(TempMemory& m, std::size_t capacity) {
  for (int i = 0; i < kStored; ++i) ASSERT_TRUE(m.store().term_id(stored_name(i)));
  m.store().term_ids().clear();
  m.store().term_ids().set_capacity(capacity);
}

struct Outcome {
  std::optional<std::string> error;
  // What a batch held back, before it stored it.
  Dictionary pending;
  Dictionary stored;
  std::int64_t next_term_id = 0;
  std::vector<std::optional<std::int64_t>> looked_up;
};

Outcome give_ids(TempMemory& m, const std::vector<std::string>& names, bool together, bool in_batch) {
  Outcome out;
  {
    std::optional<DictionaryBatch> batch;
    if (in_batch) batch.emplace(m.store());
    const std::vector<std::string_view> views(names.begin(), names.end());
    Result<void> given;
    if (together) {
      given = term_ids_in_turn(m.store(), views);
    } else {
      for (std::string_view name : views) {
        auto id = m.store().term_id(name);
        if (!id) {
          given = std::unexpected(std::move(id).error());
          break;
        }
      }
    }
    if (!given) out.error = given.error().code();
    out.pending = m.store().pending_dictionary().terms;
  }
  out.stored = stored_dictionary(m);
  out.next_term_id = m.store().counters().next_term_id;
  for (const std::string& name : names) {
    if (name.find('\0') != std::string::npos) continue;
    auto id = m.store().term_lookup(name);
    EXPECT_TRUE(id.has_value());
    out.looked_up.push_back(id ? *id : std::nullopt);
  }
  return out;
}

TEST(TermIdsInTurn, GiveTheIdsOfTermIdCalledOnEachNameInTurn) {
  const std::string long_name(300, 'x');
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"stored names, each repeated, and new ones between them",
       {stored_name(3), "new-a", stored_name(3), "new-b", "new-a", stored_name(7), "", long_name, stored_name(39),
        "new-b", "", stored_name(7), long_name, "new-c", stored_name(0)}},
      // No new name: nothing holds the cache back from dropping what it
      // just found, so a repeat meets an empty cache.
      {"only stored names, repeated",
       {stored_name(1), stored_name(2), stored_name(1), stored_name(30), stored_name(2), stored_name(1)}},
      {"only new names, repeated", {"n1", "n2", "n1", "n3", "n2", "n1"}},
      {"a name holding a NUL midway",
       {stored_name(5), "new-x", std::string("nu\0l", 4), "new-y", stored_name(6), "new-x"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t capacity : {std::size_t{1}, TermIdCache::kDefaultCapacity}) {
      for (const bool in_batch : {true, false}) {
        SCOPED_TRACE(std::string(c.label) + ", cache of " + std::to_string(capacity) +
                     (in_batch ? ", in a batch" : ", outside a batch"));
        TempMemory one_by_one;
        TempMemory together;
        store_names(one_by_one, capacity);
        store_names(together, capacity);
        const Outcome expected = give_ids(one_by_one, c.names, false, in_batch);
        const Outcome got = give_ids(together, c.names, true, in_batch);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(got.pending, expected.pending);
        EXPECT_EQ(got.stored, expected.stored);
        EXPECT_EQ(got.next_term_id, expected.next_term_id);
        EXPECT_EQ(got.looked_up, expected.looked_up);
        EXPECT_EQ(got.stored.size(), expected.stored.size());
      }
    }
  }
}

// The batched lookup answers what one lookup a term answers, for the rows
// no lookup finds too (a blob, a NULL, a text holding a NUL), in the order
// asked, with repeats.
TEST(TermIdsInTurn, TheBatchedLookupAnswersAsSingleLookupsDo) {
  TempMemory m;
  for (int i = 0; i < kStored; ++i) ASSERT_TRUE(m.store().term_id(stored_name(i)));
  ASSERT_TRUE(m.store().db().execute("INSERT INTO terms(id, term) VALUES (900, x'6869'), (901, NULL), (902, ''), "
                                     "(903, 'gr\u00fcn')",
                                     {}));
  ASSERT_TRUE(m.store().db().execute("INSERT INTO terms(id, term) VALUES (?1, ?2)", {pi(904), pt(std::string("a\0b", 3))}));
  TermBatchLookup* batch = term_batch_lookup(m.store().db());
  ASSERT_NE(batch, nullptr);
  const std::vector<std::string> asked = {stored_name(9), "hi", "", "gr\u00fcn", "never", std::string("a\0b", 3),
                                          stored_name(0), stored_name(9), "GR\u00dcN", stored_name(39)};
  auto got = batch->lookup_terms(asked);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    auto one = m.store().db().lookup_term(asked[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*got)[i], *one) << i;
  }
  EXPECT_TRUE((*got)[0].has_value());
  EXPECT_EQ((*got)[2], 902);
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_TRUE(batch->lookup_terms({})->empty());
}

}  // namespace
}  // namespace kelno::store
