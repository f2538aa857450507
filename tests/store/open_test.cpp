/*
 * Opens memory files in different states and checks what the open creates, adopts, repairs, warns
 * about or refuses. Declarations live in meta rows of the file, so most tests write a row, close
 * the handle, open again and look at the result. A file can be open only once per process, which
 * is why handles sit in their own blocks or are reset before the next open. Further tests cover
 * the meta rows, the term dictionary with its cache and the pinned clock. Environment variables
 * and the index rebuilders are shared by the whole process and are cleared after use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "store/clock.hpp"
#include "store/embedded_db.hpp"
#include "store/open.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::read_file;
using testing::TempDir;

// Gives null after recording the failure, so callers that go on to use the handle check it first.
// Passing no options differs from passing default ones: without options the file's own
// declarations are adopted.
std::unique_ptr<Kelno> must_open(const std::string& path, std::optional<KelnoOptions> options = std::nullopt,
                                 TelemetryMode telemetry = TelemetryMode::Off) {
  auto k = open_internal(path, std::move(options), telemetry);
  EXPECT_TRUE(k) << (k ? "" : k.error().to_string());
  return k ? std::move(*k) : nullptr;
}

KelnoOptions read_only_options() {
  KelnoOptions o;
  o.read_only = true;
  return o;
}

TEST(OpenFile, NewFileGetsSchemaDeclarationsAndStamps) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto k = must_open(path);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->open_warnings().empty());
  EXPECT_TRUE(k->index_text());
  EXPECT_FALSE(k->read_only());
  EXPECT_EQ(k->entity_relations(), KelnoOptions::default_entity_relations());
  EXPECT_EQ(*k->meta_get("text_index"), "1");
  // The relations are stored as one compact JSON array in sorted order, which makes the text
  // comparable.
  EXPECT_EQ(*k->meta_get("entity_relations"),
            R"(["delegates_to","knows","mg:assigned_to","mg:capable_of","mg:delegates_to","mg:depends_on",)"
            R"("mg:handed_off_to","mg:owned_by","part_of","reports_to"])");
  EXPECT_EQ(*k->meta_get("link_index"), "4");
  EXPECT_EQ(*k->meta_get("ns_registry"), "1");
  EXPECT_TRUE(std::filesystem::is_directory(path + ".blobs"));
  // The name filter leaves out SQLite's own tables and automatic indexes. Ordering by type puts
  // "index" before "table", which the two row positions below rely on.
  auto objects = k->db().query("SELECT type, COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' GROUP BY type "
                               "ORDER BY type", {});
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].integer(1), 15);  // indexes
  EXPECT_EQ((*objects)[1].integer(1), 18);  // tables
  auto counts = k->stats();
  ASSERT_TRUE(counts);
  // None of the counts can be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(counts->grains + counts->current + counts->triples + counts->terms + counts->ops + counts->events_indexed, 0);
}

TEST(OpenFile, SecondHandleRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto first = must_open(path);
  ASSERT_TRUE(first);
  auto second = open_internal(path, std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "STO-E002");
  EXPECT_TRUE(second.error().payload().starts_with(path + " is already open in this process."));
  // Read-only is refused too, and so is another spelling of the same path.
  EXPECT_EQ(open_internal(path, read_only_options(), TelemetryMode::Off).error().code(), "STO-E002");
  // The working directory belongs to the whole process. It is put back before the ASSERT, which
  // would otherwise leave the test early and keep later tests in the temporary directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.dir());
  auto dotted = open_internal("./m.db", std::nullopt, TelemetryMode::Off);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().code(), "STO-E002");
  // Destroying the handle gives up the entry for the path, so the next open succeeds.
  first.reset();
  EXPECT_TRUE(must_open(path));
}

TEST(OpenFile, FailedOpenReleasesTheRegistryEntry) {
  TempDir dir;
  const std::string path = dir.path("junk.db");
  // A page's worth of letters is no SQLite header, so the open fails after the path has been
  // registered.
  testing::write_file(path, std::string(8192, 'x'));
  // The second attempt is the real check: had the first one left its entry behind, it would fail
  // with STO-E002 instead of STO-E001.
  for (int i = 0; i < 2; ++i) {
    auto k = open_internal(path, std::nullopt, TelemetryMode::Off);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().code(), "STO-E001") << "attempt " << i << ": " << k.error().to_string();
  }
  // A regular file where the blob directory belongs.
  const std::string other = dir.path("b.db");
  testing::write_file(other + ".blobs", "x");
  auto k = open_internal(other, std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().code(), "STO-E001");
}

TEST(OpenReadOnly, MissingOrIncompleteFileIsRefusedAndNothingIsCreated) {
  TempDir dir;
  const std::string path = dir.path("none.db");
  auto k = open_internal(path, read_only_options(), TelemetryMode::Off);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(),
            "STO-E005: memory file \"" + path +
                "\" does not exist \xE2\x80\x94 a read-only open never creates one. Open it read-write once (without "
                "read_only=True) to create the memory, then retry read-only");
  // The passphrase route must refuse in the same way, and before it writes a key file of its own
  // next to the missing memory.
  auto p = open_read_only_with_passphrase(path, "pw", std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "STO-E005");
  for (const char* suffix : {"", ".blobs", ".kdf", ".telemetry.db"})
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;

  // A database without the store's tables.
  const std::string partial = dir.path("partial.db");
  {
    // The block closes this database before its bytes are read for comparison.
    auto db = EmbeddedDb::open(partial, std::nullopt);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute("CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT)", {}));
  }
  const std::string before = read_file(partial);
  auto inc = open_internal(partial, read_only_options(), TelemetryMode::Off);
  ASSERT_FALSE(inc);
  EXPECT_EQ(inc.error().code(), "STO-E005");
  // Even a file that lacks most tables is left byte for byte as it was; a read-only open does not
  // complete it.
  EXPECT_EQ(read_file(partial), before);
}

TEST(OpenReadOnly, NeverWritesAndRefusesWrites) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto k = must_open(path);
    ASSERT_TRUE(k->meta_put("hold:ns1", "x"));
    // An older file: no registry stamp, so a read-write open would heal it.
    ASSERT_TRUE(k->meta_delete("ns_registry"));
  }
  // `remove` takes away a directory only when it is empty, which it is here. The read-only open
  // must then get by without it and not create it again.
  std::filesystem::remove(path + ".blobs");
  const std::string before = read_file(path);
  // Asks for full telemetry on purpose: on a read-only handle that is turned off with a warning
  // and does not fail the open.
  auto k = must_open(path, read_only_options(), TelemetryMode::Full);
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->open_warnings().empty());
  EXPECT_TRUE(k->open_warnings()[0].starts_with("telemetry disabled:"));
  EXPECT_EQ(k->telemetry(), nullptr);
  EXPECT_EQ(*k->meta_get("hold:ns1"), "x");
  EXPECT_EQ(k->meta_scan("hold:")->size(), 1u);
  // Put and compare-and-set give the identical message, so the refusal does not depend on which
  // call tried to write.
  const std::string refusal =
      "STO-E004: refusing write on a read-only memory: cannot write a meta row \xE2\x80\x94 this memory handle was "
      "opened with read_only: true";
  EXPECT_EQ(k->meta_put("a", "b").error().to_string(), refusal);
  EXPECT_EQ(k->meta_cas("a", std::nullopt, "b").error().to_string(), refusal);
  EXPECT_EQ(k->meta_delete("a").error().code(), "STO-E004");
  EXPECT_EQ(k->rebuild_ns_registry().error().code(), "STO-E004");
  // Closed before the comparison, so that anything written while closing would be noticed too.
  k.reset();
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".blobs"));
}

// An explicit option that differs from the file is stamped anew by a read-write open and refused
// by a read-only one. An open without options takes what the file declares.
TEST(OpenReconcile, ExplicitOptionsRestampOrConflict) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    KelnoOptions off;
    off.index_text = false;
    // Given in one order and stored in sorted order, as the next check shows.
    off.entity_relations = {"part_of", "knows"};
    auto k = must_open(path, off);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k->meta_get("entity_relations"), R"(["knows","part_of"])");
    // A declaration in another order and spacing is the same set.
    ASSERT_TRUE(k->meta_put("entity_relations", R"( [ "part_of" , "knows" ] )"));
  }
  {
    // These options leave index_text at its default of true, and since they are passed explicitly
    // they count as a request that contradicts the file.
    KelnoOptions ro = read_only_options();
    auto k = open_internal(path, ro, TelemetryMode::Off);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().to_string(),
              "STO-E004: refusing write on a read-only memory: requested index_text=true differs from the file's "
              "declared index_text=false \xE2\x80\x94 a read-only open cannot re-stamp it. Open read-write once to "
              "change the declaration, or drop the explicit index_text setting");
  }
  {
    auto adopted = must_open(path);
    EXPECT_FALSE(adopted->index_text());
    EXPECT_EQ(adopted->entity_relations(), (std::set<std::string>{"knows", "part_of"}));
  }
  KelnoOptions on;
  on.entity_relations = {"knows", "part_of"};
  auto k = must_open(path, on);
  // One warning only: the relations name the same set as the file, however that row was ordered
  // and spaced, so they are no change.
  ASSERT_EQ(k->open_warnings().size(), 1u);
  EXPECT_EQ(k->open_warnings()[0],
            "file declared text_index=off; explicit open changed it to on (re-stamped) \xE2\x80\x94 grains written "
            "under the old setting keep their old indexing");
  EXPECT_EQ(*k->meta_get("text_index"), "1");
  // The loosely spaced row put in earlier is back in the sorted, compact form.
  EXPECT_EQ(*k->meta_get("entity_relations"), R"(["knows","part_of"])");
}

TEST(OpenReconcile, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool lt;
  };
  // Parts are compared as numbers, so 9 is below 10 in "1.x.9" against "1.0.10". A missing part
  // counts as 0, which makes "1.2" equal to "1.2.0". An empty part keeps its place: "1..2" reads
  // as 1.0.2 and is below 1.0.3.
  for (const Case& c : {Case{"1.12.1", "1.12.10", true}, Case{"1.12.1", "1.12", false},
                        Case{"1.12.1", "1.12.1-beta", false}, Case{"1.2", "1.2.0", false}, Case{"1..2", "1.0.3", true},
                        Case{"1.12.1", "2", true}, Case{"1.x.9", "1.0.10", true}})
    EXPECT_EQ(version_lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
}

TEST(OpenReconcile, NewerReaderVersionWarnsAndAnonKeysFollowTheRoot) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  SecretKey session;
  {
    auto k = must_open(path);
    ASSERT_TRUE(k->meta_put("min_reader_version", "9.0.0"));
    // The flag describes the file as it was found at open. Writing the row afterwards does not
    // change it; the next open sees the row.
    EXPECT_TRUE(k->reader_version_unstamped());
    // Copied out, because the handle is gone when the comparison is made.
    session = k->anon().session_key;
    EXPECT_FALSE(k->anon().memory_key);
  }
  auto k = must_open(path);
  ASSERT_EQ(k->open_warnings().size(), 1u);
  // A file that asks for a newer reader is still opened, with a warning in place of a refusal.
  EXPECT_TRUE(k->open_warnings()[0].starts_with("this memory declares min_reader_version 9.0.0 but this build is 1.12.1"));
  EXPECT_FALSE(k->reader_version_unstamped());
  EXPECT_NE(k->anon().session_key, session) << "no root key: a fresh session key per open";
  k.reset();
  KelnoOptions o;
  SecretKey::Bytes b;
  // Any fixed bytes will do, as long as both opens below are given the same ones.
  b.fill(9);
  o.anon_key = SecretKey(b);
  SecretKey first;
  {
    auto a = must_open(path, o);
    first = a->anon().session_key;
    EXPECT_TRUE(a->anon().vault_key);
  }
  // With a root key the session key is derived from it, so two separate opens arrive at the same
  // value.
  EXPECT_EQ(must_open(path, o)->anon().session_key, first);
}

// The results carry two layers: the star removes the error layer, and what is left is the optional
// value or the yes or no of the compare-and-set.
TEST(MetaRows, GetPutCasDeleteAndExactPrefixScans) {
  TempDir dir;
  auto k = must_open(dir.path("m.db"));
  EXPECT_FALSE(*k->meta_get("absent"));
  // An expected value of nullopt means that the row must not exist yet, so the same call fails the
  // second time and leaves "A" in place.
  EXPECT_TRUE(*k->meta_cas("c", std::nullopt, "A"));
  EXPECT_FALSE(*k->meta_cas("c", std::nullopt, "Z"));
  EXPECT_EQ(*k->meta_get("c"), "A");
  EXPECT_TRUE(*k->meta_cas("c", std::string("A"), "B"));
  EXPECT_FALSE(*k->meta_cas("c", std::string("A"), "C"));
  EXPECT_TRUE(*k->meta_cas("c", std::string("B"), "B")) << "same value still counts as a change";
  // Expecting a value where there is no row fails, and it must not create the row either.
  EXPECT_FALSE(*k->meta_cas("nokey", std::string("A"), "B"));
  EXPECT_FALSE(*k->meta_get("nokey"));
  ASSERT_TRUE(k->meta_delete("c"));
  // Deleting a row that is already gone is a success, so callers need not look first.
  ASSERT_TRUE(k->meta_delete("c"));
  EXPECT_FALSE(*k->meta_get("c"));

  // Most of these keys are decoys for a pattern search: "aXb:2" fits "a_b:" if the underscore
  // works as a wildcard, "pzq:2" fits "p%q:" likewise, "st:2" tests the backslash, and "HOLD:ns3"
  // a comparison that ignores case.
  for (const char* key : {"hold:ns1", "hold:ns2", "holdx", "HOLD:ns3", "retention_floor:ns1", "a_b:1", "aXb:2",
                          "p%q:1", "pzq:2", "s\\t:1", "st:2"})
    ASSERT_TRUE(k->meta_put(key, std::string("v-") + key));
  struct Case {
    const char* prefix;
    std::vector<std::string> suffixes;
  };
  for (const Case& c : {Case{"hold:", {"ns1", "ns2"}}, Case{"a_b:", {"1"}}, Case{"p%q:", {"1"}}, Case{"s\\t:", {"1"}}}) {
    auto rows = k->meta_scan(c.prefix);
    ASSERT_TRUE(rows);
    std::vector<std::string> got;
    for (auto& [suffix, value] : *rows) {
      got.push_back(suffix);
      // The scan returns the key without its prefix, so the two are joined again to find the value
      // expected.
      EXPECT_EQ(value, std::string("v-") + c.prefix + suffix);
    }
    // Sorted here, so the test does not depend on the order in which the scan returns rows.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.suffixes) << c.prefix;
  }
  auto all = k->meta_scan("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u + 4u);  // plus the open's four stamps
}

TEST(MetaRows, CompareAndSetUnderTwoThreadsLosesNoIncrement) {
  TempDir dir;
  auto k = must_open(dir.path("m.db"));
  ASSERT_TRUE(k->meta_put("counter", "0"));
  std::mutex store_mutex;  // the handle is serialised by its owner
  // Each step reads the counter, lets go of the lock and takes it again for the write, which gives
  // the other thread room to change the value in between. The compare-and-set then fails and the
  // loop reads afresh.
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      for (;;) {
        std::unique_lock lock(store_mutex);
        const std::string seen = **k->meta_get("counter");
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        if (*k->meta_cas("counter", seen, std::to_string(std::stoi(seen) + 1))) break;
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  // Two threads with 200 increments each; a single overwritten increment would give less than 400.
  EXPECT_EQ(*k->meta_get("counter"), "400");
}

TEST(TermDictionary, InternLookupReopenAndNamespaceScopes) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto k = must_open(path);
    // Ids are handed out from 1 in order of first use, and asking for a known term returns its id
    // without using up a new one.
    EXPECT_EQ(*k->term_id("org"), 1);
    EXPECT_EQ(*k->term_id("org.a"), 2);
    EXPECT_EQ(*k->term_id("org"), 1);
    EXPECT_FALSE(*k->term_lookup("nobody"));
    EXPECT_FALSE(*k->term_str(77));
    EXPECT_EQ(**k->term_str(2), "org.a");
    // These take the ids 3, 4 and 5, which is why the first new term after reopening gets 6.
    for (const char* ns : {"org.a.b", "orgx", "org-z"}) ASSERT_TRUE(k->term_id(ns));
    // Namespaces that hold grains are in the registry.
    for (std::int64_t id : {1, 2, 3, 4}) ASSERT_TRUE(bump_ns_registry(k->db(), id, 2));
    ASSERT_TRUE(drop_ns_registry(k->db(), 4, 2));
    // Taking the count of 4 down from 2 to 0 removes the row; no row with a zero count is kept.
    EXPECT_EQ(*k->db().query("SELECT COUNT(*) FROM ns_reg WHERE ns = 4", {})->at(0).integer(0), 0);
  }
  auto k = must_open(path);
  EXPECT_EQ(*k->term_id("new"), 6) << "continues after the largest stored id";
  // The pattern covers "org" itself and what lies below it after a dot. "orgx" and "org-z" merely
  // begin with the same letters and stay out.
  EXPECT_EQ(*k->ns_param_ids("org.*"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*k->ns_param_ids("org.a"), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(k->ns_param_ids("never")->empty());
  // A star is accepted only after a dot, so neither a bare one nor "org*" names a scope.
  EXPECT_EQ(k->ns_param_ids("*").error().code(), "VAL-E001");
  EXPECT_EQ(k->ns_param_ids("org*").error().code(), "VAL-E001");
  // An exact scope is answered with its own name, even if nothing has been stored under it.
  EXPECT_EQ(*k->namespaces_in_scope(NsScope(NsScope::Exact{"ghost"})), (std::vector<std::string>{"ghost"}));
  auto listed = *k->terms_with_prefix("org.");
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(seq_csv(std::vector<std::int64_t>{3, 1, 20}), "3,1,20");
  EXPECT_EQ(seq_csv(std::vector<std::int64_t>{}), "");

  // A drifted registry is recounted from grains.
  ASSERT_TRUE(k->db().execute("INSERT INTO grains(seq, ns, blob) VALUES (1, 1, x''), (2, 1, x''), (3, 2, x'')", {}));
  // The recount replaces the registry: two grains in namespace 1, one in 2, and the row for 3
  // disappears because no grain belongs to it.
  ASSERT_TRUE(k->rebuild_ns_registry());
  auto rows = k->db().query("SELECT ns, n FROM ns_reg ORDER BY ns", {});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].integer(1), 2);
  EXPECT_EQ((*rows)[1].integer(1), 1);
}

// Sets the term cache's capacity for the handles opened while it lives.
class TermCacheEntries {
 public:
  explicit TermCacheEntries(std::optional<std::size_t> entries) {
    if (entries) {
      ::setenv("KELNO_TERM_CACHE_ENTRIES", std::to_string(*entries).c_str(), 1);
    } else {
      ::unsetenv("KELNO_TERM_CACHE_ENTRIES");
    }
  }
  // Unsets the variable and does not bring back an earlier value, so two of these must not be
  // nested.
  ~TermCacheEntries() { ::unsetenv("KELNO_TERM_CACHE_ENTRIES"); }
  // A copy would unset the variable on its own destruction while the first object is still meant
  // to hold it.
  TermCacheEntries(const TermCacheEntries&) = delete;
  TermCacheEntries& operator=(const TermCacheEntries&) = delete;
};

// An open reads no dictionary: every lookup answers the stored rows with an
// integer id and a text term (texts empty, long or not ASCII kept whole),
// by text and by id, whether the cache is cold, the default one or holds
// a single entry; new terms continue after the largest stored id (whatever
// that row's term), on a read-write and a read-only open.
TEST(TermDictionary, LookupsAnswerTheStoredDictionaryWhateverTheCache) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto k = must_open(path);
    // One transaction around all the inserts saves a commit for each of the 3000 terms.
    ASSERT_TRUE(k->db().begin());
    for (int i = 0; i < 3000; ++i) {
      // Ids start at 1, so the term for i gets the id i + 1: "t7" has 8. Every fifth term is a
      // long one.
      ASSERT_TRUE(k->term_id(i % 5 == 0 ? "a long object text that does not fit a slot " + std::to_string(i)
                                        : "t" + std::to_string(i)));
    }
    // The length is given explicitly, as the text contains a zero character at which a C string
    // would end.
    ASSERT_TRUE(k->db().execute("INSERT INTO terms(id, term) VALUES (?1, ?2)", {pi(4000), pt(std::string("nu\0l", 4))}));
    ASSERT_TRUE(k->db().execute("INSERT INTO terms(id, term) VALUES (4001, ''), (4002, 'gr\u00fcn')", {}));
    // Rows no lookup finds, with ids past every text's.
    ASSERT_TRUE(k->db().execute("INSERT INTO terms(id, term) VALUES (5000, x'6869'), (5001, NULL)", {}));
    ASSERT_TRUE(k->db().commit());
  }
  for (std::optional<std::size_t> entries : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
    TermCacheEntries cache(entries);
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(std::string(read_only ? "read-only" : "read-write") + (entries ? ", one entry" : ""));
      KelnoOptions options;
      options.read_only = read_only;
      auto k = must_open(path, options);
      // Nothing is loaded by the open itself; the cache fills through lookups only.
      EXPECT_EQ(k->term_ids().size(), 0U);
      // One above the largest id, 5001, although that row's term is NULL. Counting only the rows
      // with text would hand out an id that is already taken.
      EXPECT_EQ(k->counters().next_term_id, 5002);
      auto rows = k->db().query("SELECT id, term FROM terms WHERE typeof(term) = 'text' AND instr(term, char(0)) = 0",
                                {});
      ASSERT_TRUE(rows);
      // The 3000 terms plus the empty one and the one that is not ASCII; the blob, the NULL and
      // the text with the zero character are filtered out.
      ASSERT_EQ(rows->size(), 3002U);
      // Twice round, so the second pass meets what the first left cached.
      for (int pass = 0; pass < 2; ++pass) {
        for (const Row& r : *rows) {
          const std::string text(*r.text(1));
          ASSERT_EQ(*k->term_lookup(text), r.integer(0)) << text;
          ASSERT_EQ(*k->term_str(*r.integer(0)), text);
        }
      }
      if (entries) {
        EXPECT_LE(k->term_ids().size(), 2U);
      }
      EXPECT_EQ(*k->term_lookup("hi"), std::nullopt);  // the blob row
      EXPECT_EQ(*k->term_lookup("never written"), std::nullopt);
      // Id 5001 has a row but no text, and 4999 has no row at all; both answer the same way.
      EXPECT_EQ(*k->term_str(5001), std::nullopt);
      EXPECT_EQ(*k->term_str(4999), std::nullopt);
      // The long texts end in multiples of five. Those starting with 29 are 290 and 295 and the
      // twenty from 2900 to 2995, 22 in all.
      EXPECT_EQ(k->terms_with_prefix("a long object text that does not fit a slot 29")->size(), 22U);
      if (!read_only) {
        EXPECT_EQ(*k->term_id("t7"), 8);
        EXPECT_EQ(*k->term_id("gr\u00fcn"), 4002);
        EXPECT_EQ(*k->term_id("new"), 5002);
        EXPECT_EQ(*k->term_id("new"), 5002);
        // Puts the dictionary back as it was, since the following rounds again expect 3002 rows
        // and 5002 as the next id.
        ASSERT_TRUE(k->db().execute("DELETE FROM terms WHERE id = 5002", {}));
      }
    }
  }
}

TEST(StoreClock, PinnedValueParsingAndConfigurationError) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Surrounding blanks and a single sign are accepted. The smallest 64-bit value still parses,
  // while one above the largest is refused and does not wrap around.
  for (const Case& c : {Case{"  1700000000000 ", 1700000000000}, Case{"+5", 5}, Case{"-7", -7}, Case{"0", 0},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", std::nullopt},
                        Case{"", std::nullopt}, Case{"-", std::nullopt}, Case{"12a", std::nullopt},
                        Case{"+-1", std::nullopt}})
    EXPECT_EQ(parse_epoch_ms(c.text), c.want) << c.text;
  ::setenv("KELNO_LOOP_NOW_MS", " 42 ", 1);
  EXPECT_EQ(now_ms(), 42);
  EXPECT_TRUE(check_clock_env());
  ::setenv("KELNO_LOOP_NOW_MS", "soon", 1);
  // The result is kept and the variable cleared before the ASSERT, so a failing check cannot leave
  // the bad value set for later tests.
  auto err = check_clock_env();
  ::unsetenv("KELNO_LOOP_NOW_MS");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().payload(), "KELNO_LOOP_NOW_MS is set but not epoch milliseconds: \"soon\"");
  const auto a = now_ms();
  EXPECT_LE(a, now_ms());
  // Shows that the clock counts milliseconds: a count in seconds would be about a thousand times
  // smaller.
  EXPECT_GT(a, 1600000000000);
}

}  // namespace
}  // namespace kelno::store

namespace kelno::store {
namespace {

// An older file: grains with text but no BM25 documents, and no link-index
// or registry stamps.
void make_old_file(const std::string& path) {
  // Starts from a current file and takes away what an older one would lack, so the rest of the
  // schema stays complete.
  auto k = must_open(path);
  // Only the first grain has text, which is why the text rebuild later reports one grain while the
  // other two repairs report two.
  ASSERT_TRUE(k->db().execute("INSERT INTO grains(seq, ns, text, blob) VALUES (1, 1, 'hello', x'00'), "
                              "(2, 1, NULL, x'00')", {}));
  ASSERT_TRUE(k->meta_delete("link_index"));
  ASSERT_TRUE(k->meta_delete("ns_registry"));
  ASSERT_TRUE(k->db().execute("DELETE FROM ns_reg", {}));
}

// A read-only open can only report the three repairs it would need. A read-write open carries them
// out in the order text, links, registry, and later opens find nothing left to do.
TEST(OpenHeals, ReadOnlyWarnsReadWriteHealsOnceInOrder) {
  TempDir dir;
  const std::string path = dir.path("old.db");
  make_old_file(path);
  {
    auto ro = must_open(path, read_only_options());
    // The warnings are checked by position, so their order is part of what is tested.
    ASSERT_EQ(ro->open_warnings().size(), 3u);
    EXPECT_TRUE(ro->open_warnings()[0].starts_with("text index needs a one-time rebuild"));
    EXPECT_TRUE(ro->open_warnings()[1].starts_with("link indexes (provenance/run correlation/related_to) need"));
    EXPECT_TRUE(ro->open_warnings()[2].starts_with("namespace registry needs a one-time rebuild"));
  }
  // Without the write path's rebuilders a needed heal fails the open.
  install_index_rebuilders({});
  auto missing = open_internal(path, std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "SYS-E001");

  int text_runs = 0;
  install_index_rebuilders({.rebuild_text_index =
                                [&](Kelno& k) -> Result<std::int64_t> {
                                  ++text_runs;
                                  k.counters().doc_count = 1;
                                  KELNO_TRY_VOID(k.db().execute("INSERT INTO fts_doc(seq, len) VALUES (1, 1)", {}));
                                  return 1;
                                },
                            .rebuild_link_indexes = [](Kelno& k) -> Result<std::uint64_t> {
                              KELNO_TRY_VOID(k.meta_put("link_index", "3"));
                              return 4;
                            },
                            .finish_interrupted_text_index = nullptr});
  {
    auto k = must_open(path);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->open_warnings().size(), 3u);
    EXPECT_TRUE(k->open_warnings()[0].starts_with("text index rebuilt on open (1 grains)"));
    EXPECT_TRUE(k->open_warnings()[1].starts_with("link indexes rebuilt on open (4 rows across 2 grains)"));
    EXPECT_TRUE(k->open_warnings()[2].starts_with("namespace registry rebuilt on open (2 grains)"));
    // The registry is recounted by the open itself, with no installed function, and finds both
    // grains.
    EXPECT_EQ(*k->db().query("SELECT n FROM ns_reg WHERE ns = 1", {})->at(0).integer(0), 2);
  }
  auto again = must_open(path);
  EXPECT_TRUE(again->open_warnings().empty());
  // Still one run after the second open, so the repair was recorded in the file.
  EXPECT_EQ(text_runs, 1);
  // The installed function refers to the local counter `text_runs`, so it has to be cleared before
  // that variable goes out of scope.
  install_index_rebuilders({});
}

}  // namespace
}  // namespace kelno::store
