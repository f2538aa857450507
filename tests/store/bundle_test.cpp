#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "core/grain/fact.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/edges/bundle_authors.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_format.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/edges/bundle_insert.hpp"
#include "store/write/engine_write.hpp"
#include "store/write/forget_grain.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/governance/signer.hpp"
#include "store/governance/trusted_authors.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::fact;
using testing::TempMemory;

std::string file_of(TempMemory& m, const std::string& name) {
  return (std::filesystem::path(m.path()).parent_path() / name).string();
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

core::Hash must(const Result<core::Hash>& h) {
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return h.value_or(core::Hash(core::Hash::Bytes{}));
}

std::string bundle_of(TempMemory& m, const std::string& name, std::int64_t since = 0) {
  const std::string path = file_of(m, name);
  auto written = bundle_since(m.store(), since, path);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return path;
}

BundleImportReport import(TempMemory& m, const std::string& path) {
  auto r = import_bundle_until(m.store(), path);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(BundleImportReport{});
}

std::string refusal(TempMemory& m, const Bytes& bytes) {
  const std::string path = file_of(m, "bad.mgb");
  write_bytes(path, bytes);
  auto r = import_bundle_until(m.store(), path);
  return r ? "ok" : r.error().to_string();
}

Bytes record_bytes(std::uint8_t op, const core::Hash& hash, const Bytes& blob) {
  const BundleRecord r{op, 7, hash, blob};
  Bytes out = encode_bundle({}, std::span<const BundleRecord>(&r, 1));
  out.erase(out.begin(), out.begin() + 4);  // the magic
  return out;
}

TEST(BundleExport, EmptyMemoryAndReplicatedMeta) {
  TempMemory m;
  const std::string path = file_of(m, "empty.mgb");
  auto empty = bundle_since(m.store(), 5, path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((std::tuple{empty->ops, empty->bytes, empty->cursor}), (std::tuple{0, 4, 5}));
  EXPECT_EQ(read_bytes(path), (Bytes{'M', 'G', 'B', '1'}));

  ASSERT_TRUE(m.store().meta_put("qry:q", R"( {"b": 1, "last_run_at": 5, "a": {"last_run_at": 1}} )"));
  ASSERT_TRUE(m.store().meta_put("tpl:t", "plain text"));
  ASSERT_TRUE(m.store().meta_put("retention_floor:ns", "30"));
  ASSERT_TRUE(m.store().meta_put("trg:x", "{}"));
  ASSERT_TRUE(m.store().meta_put("runlease:x", "{}"));
  const Bytes bytes = read_bytes(bundle_of(m, "meta.mgb"));
  const std::string json = R"({"qry:q":"{\"a\":{\"last_run_at\":1},\"b\":1}","retention_floor:ns":"30","tpl:t":"plain text"})";
  ASSERT_EQ(bytes.size(), 8 + json.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MGB2");
  EXPECT_EQ(bytes[4] | bytes[5] << 8, static_cast<int>(json.size()));
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), json);
}

TEST(BundleExport, RecordsOfAddSupersedeAndErasedGrains) {
  TempMemory m;
  const core::Hash a = must(add(m.store(), fact("ada", "city", "Oslo")));
  core::Fact next = fact("ada", "city", "Bergen", 1700000000001);
  const core::Hash b = must(supersede(m.store(), a, next));
  const core::Hash gone = must(add(m.store(), fact("tmp", "x", "y")));
  ASSERT_TRUE(forget(m.store(), gone).has_value());
  auto parsed = parse_bundle(read_bytes(bundle_of(m, "all.mgb")));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  std::vector<std::tuple<int, core::Hash, bool>> seen;
  for (const auto& r : parsed->records) seen.emplace_back(r.op, r.hash, !r.blob.empty());
  EXPECT_EQ(seen, (std::vector<std::tuple<int, core::Hash, bool>>{
                      {1, a, true}, {1, b, true}, {2, b, true}, {1, gone, false}, {3, gone, false}}));
  // Incremental: from the last cursor on, nothing but the meta rows again.
  auto first = bundle_since(m.store(), 0, file_of(m, "x.mgb"));
  auto second = bundle_since(m.store(), first->cursor, file_of(m, "y.mgb"));
  EXPECT_EQ(second->ops, 0);
  EXPECT_EQ(second->cursor, first->cursor);
}

TEST(BundleImport, RefusalsLeaveTheMemoryUntouched) {
  TempMemory source;
  const core::Hash h = must(add(source.store(), fact("ada", "likes", "tea")));
  const Bytes good = read_bytes(bundle_of(source, "good.mgb"));
  const Bytes blob = *blob_by_hash(source.store().db(), h).value();
  auto with = [&](const Bytes& tail) {
    Bytes out = good;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  Bytes flipped = good;
  flipped.back() ^= 1;
  Bytes flipped_blob = blob;
  flipped_blob.back() ^= 1;
  const core::Hash flipped_hash(
      core::sha256(std::string_view(reinterpret_cast<const char*>(flipped_blob.data()), flipped_blob.size())));
  Bytes cut = good;
  cut.pop_back();
  const Bytes junk{1, 2, 3};
  const core::Hash junk_hash(core::sha256(std::string_view("\x01\x02\x03", 3)));
  Bytes mgb2 = {'M', 'G', 'B', '2', 9, 0, 0, 0, '{', '}'};
  Bytes not_object = {'M', 'G', 'B', '2', 2, 0, 0, 0, '[', ']'};
  Bytes number_value = {'M', 'G', 'B', '2', 7, 0, 0, 0, '{', '"', 'a', '"', ':', '5', '}'};

  const std::string f = "FMT-E001: format error: ";
  struct Case {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {{}, f + "not a MGB1/MGB2 bundle"},
      {{'M', 'G', 'B'}, f + "not a MGB1/MGB2 bundle"},
      {{'M', 'G', 'B', '3'}, f + "not a MGB1/MGB2 bundle"},
      {{'M', 'G', 'B', '2', 1}, f + "truncated bundle meta segment"},
      {mgb2, f + "truncated bundle meta segment"},
      {not_object, f + "malformed bundle meta segment: invalid type: sequence, expected a map"},
      {number_value, f + "malformed bundle meta segment: invalid type: integer `5`, expected a string"},
      {with(Bytes(44, 0)), f + "truncated bundle record"},
      {cut, f + "truncated bundle blob"},
      {flipped, f + "bundle record 0 is labelled " + h.to_hex() + " but its bytes hash to " + flipped_hash.to_hex() +
                    " \u2014 refusing the whole bundle, nothing was imported"},
      // Checked before the first write: valid records before them are not applied either.
      {with(record_bytes(9, h, {})), f + "unknown bundle op 9 in record 1 \u2014 refusing the whole bundle, nothing was imported"},
      {with(record_bytes(1, junk_hash, junk)), ""},
  };
  TempMemory target;
  for (const auto& c : cases) {
    const std::string got = refusal(target, c.bytes);
    if (c.expected.empty()) {
      EXPECT_TRUE(got.starts_with("FMT-E001")) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(target.count("grains"), 0) << got;
  }
  EXPECT_EQ(refusal(target, {'M', 'G', 'B', '1'}), "ok");
}

TEST(BundleImport, RoundTripIsIdempotent) {
  TempMemory a;
  const core::Hash old = must(add(a.store(), fact("ada", "city", "Oslo")));
  core::Fact next = fact("ada", "city", "Bergen", 1700000000001);
  const core::Hash cur = must(supersede(a.store(), old, next));
  const core::Hash gone = must(add(a.store(), fact("tmp", "x", "y")));
  ASSERT_TRUE(forget(a.store(), gone).has_value());
  const std::string path = bundle_of(a, "a.mgb");

  TempMemory b;
  const auto first = import(b, path);
  EXPECT_EQ(first.applied, 3u);  // two grains stored, then the flip of the op 2 record
  EXPECT_EQ(first.skipped, 2u);  // the erased grain's add (no blob) and its tombstone
  auto latest = latest_stored(b.store(), "shared", "ada", "city");
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->hash, cur);
  EXPECT_FALSE(has_grain(b.store().db(), gone).value());
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM grains WHERE svt IS NOT NULL"), 1);
  const std::int64_t ops = b.count("oplog");
  const auto again = import(b, path);
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, 5u);
  EXPECT_EQ(b.count("oplog"), ops);
}

// Adds are stored a chunk per transaction; the rows must be exactly those
// that storing each record on its own writes, across chunk boundaries and
// with a supersession between runs of adds.
TEST(BundleImport, ChunkedAddsStoreTheRowsOfOneGrainAtATime) {
  TempMemory a;
  std::vector<core::Hash> firsts;
  for (int i = 0; i < 1100; ++i) {
    // Values of one key arrive out of time order, so the latest entity moves
    // back and forth within a chunk.
    const std::int64_t at = 1700000000000 + ((i * 7919) % 1100);
    const core::Hash h = must(add(a.store(), fact("s" + std::to_string(i % 40), "p" + std::to_string(i % 3),
                                                  "value " + std::to_string(i), at)));
    if (i == 600) {
      core::Fact next = fact("s0", "p0", "replaced", 1800000000000);
      firsts.push_back(must(supersede(a.store(), h, next)));
    }
  }
  const std::string path = bundle_of(a, "chunks.mgb");
  auto parsed = parse_bundle(read_bytes(path));
  ASSERT_TRUE(parsed.has_value());

  TempMemory chunked;
  EXPECT_EQ(import(chunked, path).applied, 1102u);
  // The same records, one grain per transaction.
  TempMemory single;
  for (BundleRecord& r : parsed->records) {
    if (r.op == kOpAdd) {
      ASSERT_TRUE(insert_blob(single.store(), r.blob, r.hash, kOpAdd, r.hlc).has_value());
    } else {
      const std::string one = file_of(single, "one.mgb");
      write_bytes(one, encode_bundle({}, std::span<const BundleRecord>(&r, 1)));
      EXPECT_EQ(import(single, one).applied, 1u);
    }
  }
  // svt is the wall-clock time of the flip, the one value that differs.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"grains", "SELECT seq, hash, ns, gtype, created_at, s, p, o, vf, vt, svf, superseded_by, supersedes, text, "
                 "blob, svt IS NULL FROM grains ORDER BY seq"},
      {"oplog", "SELECT * FROM oplog ORDER BY op_seq"},
      {"triples", "SELECT * FROM triples ORDER BY seq, s, p, o, ns, cur"},
      {"osp", "SELECT * FROM osp ORDER BY seq, s, p, o, ns, cur"},
      {"heads", "SELECT * FROM heads ORDER BY ns, s, p, seq"},
      {"entity_latest", "SELECT * FROM entity_latest ORDER BY ns, s, p"},
      {"fts_post", "SELECT * FROM fts_post ORDER BY seq, term, ns"},
      {"fts_doc", "SELECT * FROM fts_doc ORDER BY seq"},
      {"terms", "SELECT * FROM terms ORDER BY 1"},
      {"fts_vocab", "SELECT * FROM fts_vocab ORDER BY id"},
  };
  for (const auto& [table, sql] : tables) {
    auto x = chunked.store().db().query(sql, {});
    auto y = single.store().db().query(sql, {});
    ASSERT_TRUE(x && y) << table;
    ASSERT_EQ(x->size(), y->size()) << table;
    for (std::size_t i = 0; i < x->size(); ++i) EXPECT_EQ((*x)[i].values, (*y)[i].values) << table << " row " << i;
  }
  EXPECT_EQ(chunked.store().counters().doc_count, single.store().counters().doc_count);
  EXPECT_EQ(chunked.store().counters().total_doc_len, single.store().counters().total_doc_len);
  EXPECT_EQ(import(chunked, path).applied, 0u);
}

// Every row of two memories, table by table.
void expect_same_rows(TempMemory& x, TempMemory& y) {
  // svt is the wall-clock time of a flip, the one value that differs.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"grains", "SELECT seq, hash, ns, gtype, created_at, s, p, o, vf, vt, svf, superseded_by, supersedes, text, "
                 "blob, svt IS NULL FROM grains ORDER BY seq"},
      {"oplog", "SELECT * FROM oplog ORDER BY op_seq"},
      {"triples", "SELECT * FROM triples ORDER BY seq, s, p, o, ns, cur"},
      {"osp", "SELECT * FROM osp ORDER BY seq, s, p, o, ns, cur"},
      {"heads", "SELECT * FROM heads ORDER BY ns, s, p, seq"},
      {"entity_latest", "SELECT * FROM entity_latest ORDER BY ns, s, p"},
      {"fts_post", "SELECT * FROM fts_post ORDER BY seq, term, ns"},
      {"fts_doc", "SELECT * FROM fts_doc ORDER BY seq"},
      {"terms", "SELECT * FROM terms ORDER BY 1"},
      {"fts_vocab", "SELECT * FROM fts_vocab ORDER BY id"},
      {"ns_reg", "SELECT * FROM ns_reg ORDER BY ns"},
  };
  for (const auto& [table, sql] : tables) {
    auto a = x.store().db().query(sql, {});
    auto b = y.store().db().query(sql, {});
    ASSERT_TRUE(a && b) << table;
    ASSERT_EQ(a->size(), b->size()) << table;
    for (std::size_t i = 0; i < a->size(); ++i) ASSERT_EQ((*a)[i].values, (*b)[i].values) << table << " row " << i;
  }
  EXPECT_EQ(x.store().counters().doc_count, y.store().counters().doc_count);
  EXPECT_EQ(x.store().counters().total_doc_len, y.store().counters().total_doc_len);
}

// A bundle of more grains than two chunks (each chunk is written while the
// next is decoded, each slice while the next is prepared) stores what it
// stores when cut into bundles too small for either: keys met again in
// later chunks, values of a key out of time order, a supersession between
// runs of adds, and records repeated within a chunk and across chunks.
TEST(BundleImport, ABundleOfManyChunksStoresWhatItsSmallPiecesStore) {
  TempMemory a;
  constexpr int kGrains = 9000;
  std::vector<core::Fact> facts;
  facts.reserve(kGrains);
  for (int i = 0; i < kGrains; ++i) {
    const std::int64_t at = 1700000000000 + ((i * 7919) % kGrains);
    facts.push_back(fact("s" + std::to_string(i % 97), "p" + std::to_string(i % 3), "value " + std::to_string(i), at));
  }
  for (int first = 0; first < kGrains; first += 1500) {
    std::vector<const core::AddableDyn*> batch;
    for (int i = first; i < first + 1500; ++i) batch.push_back(&facts[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(add_batch_inner(a.store(), batch).has_value());
    if (first == 4500) {
      auto latest = latest_stored(a.store(), "shared", "s1", "p1");
      ASSERT_TRUE(latest.has_value() && latest->has_value());
      core::Fact next = fact("s1", "p1", "replaced", 1800000000000);
      must(supersede(a.store(), (*latest)->hash, next));
    }
  }
  auto parsed = parse_bundle(read_bytes(bundle_of(a, "all.mgb")));
  ASSERT_TRUE(parsed.has_value());
  std::vector<BundleRecord> records = parsed->records;
  // Repeated within the first chunk and in a later one.
  const BundleRecord early = records[10];
  const BundleRecord later = records[20];
  records.insert(records.begin() + 3000, early);
  records.insert(records.begin() + 8500, later);
  const std::string path = file_of(a, "repeats.mgb");
  write_bytes(path, encode_bundle({}, records));

  TempMemory whole;
  const BundleImportReport report = import(whole, path);
  EXPECT_EQ(report.skipped, 2u);  // the repeats
  EXPECT_EQ(report.applied, records.size() - 2);
  TempMemory pieces;
  BundleImportReport summed;
  for (std::size_t first = 0; first < records.size(); first += 400) {
    const std::size_t n = std::min<std::size_t>(400, records.size() - first);
    const std::string piece = file_of(pieces, "piece.mgb");
    write_bytes(piece, encode_bundle({}, std::span<const BundleRecord>(records).subspan(first, n)));
    const BundleImportReport r = import(pieces, piece);
    summed.applied += r.applied;
    summed.skipped += r.skipped;
  }
  EXPECT_EQ(summed.applied, report.applied);
  EXPECT_EQ(summed.skipped, report.skipped);
  expect_same_rows(whole, pieces);
  EXPECT_EQ(import(whole, path).applied, 0u);
}

// The scopes that let a memory's own restore write the engine's namespaces
// belong to the importing thread; preparing grains beside the write keeps
// them, however many grains there are.
TEST(BundleImport, ARestoreBringsEveryRecordOfTheEngineNamespaces) {
  TempMemory a;
  constexpr int kGrains = 700;
  {
    const EngineWrite engine;  // as the loop writes its records
    for (int i = 0; i < kGrains; ++i)
      must(add(a.store(), fact("rec" + std::to_string(i), "state", "v" + std::to_string(i)).namespace_("kelno-loop")));
  }
  const std::string path = bundle_of(a, "engine.mgb");
  TempMemory restored;
  const EngineWrite owner;  // the facade's scope for a principal with admin on every namespace
  auto r = import_bundle_until(restored.store(), path, std::nullopt, JournalRecords::Restore);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->applied, static_cast<std::uint64_t>(kGrains));
  EXPECT_EQ(restored.count("grains"), kGrains);
}

TEST(BundleImport, ForksAgreeAndAreRecordedOnce) {
  TempMemory a;
  TempMemory b;
  const core::Hash p = must(add(a.store(), fact("ada", "city", "Oslo")));
  import(b, bundle_of(a, "base.mgb"));
  const auto cursor = bundle_since(a.store(), 0, file_of(a, "tmp.mgb"))->cursor;
  core::Fact x = fact("ada", "city", "Rome", 1700000000005);
  core::Fact y = fact("ada", "city", "Lima", 1700000000009);
  const core::Hash hx = must(supersede(a.store(), p, x));
  const core::Hash hy = must(supersede(b.store(), p, y));
  const auto into_b = import(b, bundle_of(a, "a.mgb", cursor));
  EXPECT_EQ(into_b.applied, 2u);  // X stored, then recorded as a fork of P
  import(a, bundle_of(b, "b.mgb", cursor));
  for (TempMemory* m : {&a, &b}) {
    auto latest = latest_stored(m->store(), "shared", "ada", "city");
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->hash, hy) << "the greater created_at wins everywhere";
    EXPECT_EQ(m->scalar("SELECT COUNT(*) FROM heads"), 2);
  }
  // The first successor stays recorded on each side.
  auto successor_is = [](TempMemory& m, const core::Hash& parent, const core::Hash& child) {
    return m.scalar("SELECT COUNT(*) FROM grains WHERE hash = ?1 AND superseded_by = ?2",
                    {pb(parent.bytes()), pb(child.bytes())}) == 1;
  };
  EXPECT_TRUE(successor_is(a, p, hx));
  EXPECT_TRUE(successor_is(b, p, hy));
  const std::int64_t ops = b.count("oplog");
  const auto again = import(b, bundle_of(a, "a2.mgb", cursor));
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(b.count("oplog"), ops);
}

TEST(BundleImport, TombstonesSpareHeldGrainsAndTheAuditChain) {
  TempMemory a;
  const core::Hash held = must(add(a.store(), fact("ada", "x", "1").namespace_("legal")));
  const core::Hash free = must(add(a.store(), fact("bob", "x", "2")));
  TempMemory b;
  import(b, bundle_of(a, "base.mgb"));
  const auto cursor = bundle_since(a.store(), 0, file_of(a, "tmp.mgb"))->cursor;
  ASSERT_TRUE(forget(a.store(), held).has_value());
  ASSERT_TRUE(forget(a.store(), free).has_value());
  ASSERT_TRUE(b.store().meta_put("hold:legal", R"({"placed_by":"counsel","because":"case 7"})"));
  const auto report = import(b, bundle_of(a, "t.mgb", cursor));
  EXPECT_EQ(report.applied, 1u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(report.held_tombstones, 1u);
  EXPECT_TRUE(has_grain(b.store().db(), held).value());
  EXPECT_FALSE(has_grain(b.store().db(), free).value());
}

// A third party's bundle erases nothing the engine wrote either: a tombstone
// naming a grant, a loop record or a run's record held here refuses the
// whole bundle, as that grain carried in would. Such a bundle is easy to
// make: a memory that once held the same grain (a copy of this one) forgets
// it and bundles the erasure.
TEST(BundleImport, AThirdPartysTombstoneOfAnEngineGrainRefusesTheBundle) {
  struct Case {
    const char* ns;
    core::Fact grain;
    bool machinery;
  } cases[] = {
      {"agent:authz", grant_fact("agent:x", "read,write ON team", "user:local", std::nullopt, 1700000000001), false},
      {"kelno-loop", fact("rec1", "state", "v1").namespace_("kelno-loop"), false},
      {"agent:triggers", fact("trg:t1", "state", "armed").namespace_("agent:triggers"), false},
      {"agent:harness", fact("run:r1", "mg:note", "step 1").namespace_("agent:harness"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    TempMemory held;
    TempMemory other;
    core::Hash h(core::Hash::Bytes{});
    for (TempMemory* m : {&held, &other}) {
      const EngineWrite engine;
      std::optional<MachineryWrite> machinery;
      if (c.machinery) machinery.emplace();
      h = must(add(m->store(), c.grain));
    }
    const auto cursor = bundle_since(other.store(), 0, file_of(other, "tmp.mgb"))->cursor;
    ASSERT_TRUE(forget(other.store(), h).has_value());
    const std::string erasure = bundle_of(other, "erasure.mgb", cursor);
    auto parsed = parse_bundle(read_bytes(erasure));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    ASSERT_EQ(parsed->records.size(), 1u);
    ASSERT_TRUE(parsed->records[0].blob.empty());

    auto refused = import_bundle_until(held.store(), erasure, std::nullopt, JournalRecords::Refuse);
    EXPECT_TRUE(has_grain(held.store().db(), h).value());
    if (std::string_view(c.ns) == "agent:authz") {
      auto grants = authz_grants(held.store(), "agent:x");
      EXPECT_TRUE(grants.has_value()) << grants.error().to_string();
      EXPECT_EQ(grants.value_or(std::vector<core::Grant>{}).size(), 1u);
    }
    if (refused.has_value()) {
      ADD_FAILURE() << "the bundle erased the engine's grain";
      continue;
    }
    EXPECT_EQ(refused.error().to_string(),
              "AUT-E001: authorization denied: bundle record 0 (" + h.to_hex() +
                  ") erases a grain in the engine's namespace \"" + c.ns +
                  "\", which only the engine writes: only a memory's own backup brings its records, through "
                  "import_bundle \u2014 refusing the whole bundle, nothing was imported");
  }
}

TEST(BundleImport, ASuccessorOfACancelMarkerNeverRetiresIt) {
  for (JournalRecords journal : {JournalRecords::Refuse, JournalRecords::Restore}) {
    TempMemory a;
    TempMemory b;
    const core::Fact marker = fact("run:r1", "mg:cancel", "stop it").namespace_("agent:harness");
    core::Hash m(core::Hash::Bytes{});
    for (TempMemory* memory : {&a, &b}) {
      MachineryWrite machinery;
      m = must(add(memory->store(), marker));
    }
    const auto cursor = bundle_since(a.store(), 0, file_of(a, "tmp.mgb"))->cursor;
    core::Fact harmless = fact("run:r1", "note", "nothing").namespace_("agent:harness");
    {
      MachineryWrite older_build;  // a memory where such a successor was stored
      must(supersede(a.store(), m, harmless));
    }
    // Restoring a backup changes nothing here: no machinery wrote it.
    auto imported = import_bundle_until(b.store(), bundle_of(a, "c.mgb", cursor), std::nullopt, journal);
    ASSERT_FALSE(imported.has_value());
    // A third party's bundle is refused by the namespace the successor is in.
    if (journal == JournalRecords::Refuse) {
      EXPECT_EQ(imported.error().to_string().find("AUT-E001: authorization denied: bundle record 0 ("), 0u);
      EXPECT_NE(imported.error().to_string().find(") is a grain in the engine's namespace \"agent:harness\""),
                std::string::npos);
    } else {
      EXPECT_EQ(imported.error().to_string(),
                "AUT-E001: authorization denied: the cancel marker of run \"r1\" is written only by run_cancel: a "
                "host write cannot give it a new version");
    }
    auto latest = latest_stored(b.store(), "agent:harness", "run:r1", "mg:cancel");
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->hash, m);
  }
}

TEST(BundleImport, MachineryRecordsComeOnlyFromABackup) {
  TempMemory a;
  const core::Hash plain = must(add(a.store(), fact("alice", "likes", "tea")));
  core::Hash link(core::Hash::Bytes{});
  core::Hash marker(core::Hash::Bytes{});
  {
    MachineryWrite machinery;
    link = must(add(a.store(), fact("run:r1", "mg:harness", std::string(64, 'a'))
                                   .namespace_("agent:harness")
                                   .extra_field("run_id", "r1")));
    marker = must(add(a.store(), fact("run:r1", "mg:cancel", "stop it").namespace_("agent:harness")));
  }
  const std::string path = bundle_of(a, "all.mgb");

  // From a pack: refused whole, the first such record named.
  TempMemory pack_target;
  auto refused = import_bundle_until(pack_target.store(), path, std::nullopt, JournalRecords::Refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "AUT-E001: authorization denied: bundle record 1 (" + link.to_hex() +
                ") is the manifest link of run \"r1\", which only the run machinery writes: only a memory's own "
                "backup brings one, through import_bundle \u2014 refusing the whole bundle, nothing was imported");
  EXPECT_FALSE(has_grain(pack_target.store().db(), plain).value());

  // From a backup: every record as it was, and again changes nothing.
  TempMemory replica;
  auto restored = import_bundle_until(replica.store(), path, std::nullopt, JournalRecords::Restore);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(restored->applied, 3u);
  for (const core::Hash& h : {plain, link, marker}) EXPECT_TRUE(has_grain(replica.store().db(), h).value());
  auto again = import_bundle_until(replica.store(), path, std::nullopt, JournalRecords::Restore);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->applied, 0u);

  // Into a memory holding its own run r1: two runs under one id.
  TempMemory other;
  core::Hash own(core::Hash::Bytes{});
  {
    MachineryWrite machinery;
    own = must(add(other.store(), fact("run:r1", "mg:harness", std::string(64, 'b'))
                                      .namespace_("agent:harness")
                                      .extra_field("run_id", "r1")));
  }
  auto mixed = import_bundle_until(other.store(), path, std::nullopt, JournalRecords::Restore);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().to_string(),
            "VAL-E001: validation error: the bundle carries run \"r1\" under the manifest link " + link.to_hex() +
                ", but this memory holds another run of that id, under the manifest link " + own.to_hex() +
                ": importing it would mix two runs under one id \u2014 restore it into a memory without that run; "
                "refusing the whole bundle, nothing was imported");
  EXPECT_FALSE(has_grain(other.store().db(), plain).value());
}

TEST(BundleImport, MetaRowsByPrefix) {
  TempMemory a;
  ASSERT_TRUE(a.store().meta_put("qry:newer", R"({"updated_at":7,"q":"new"})"));
  ASSERT_TRUE(a.store().meta_put("qry:older", R"({"updated_at":5,"q":"old"})"));
  ASSERT_TRUE(a.store().meta_put("retention:x", "1"));
  ASSERT_TRUE(a.store().meta_put("hold:ok", R"({"placed_by":"x"})"));
  TempMemory b;
  ASSERT_TRUE(b.store().meta_put("qry:newer", R"({"updated_at":5,"q":"mine","last_run_at":3})"));
  ASSERT_TRUE(b.store().meta_put("qry:older", R"({"updated_at":5,"q":"mine"})"));
  ASSERT_TRUE(b.store().meta_put("retention:x", "2"));
  const auto report = import(b, bundle_of(a, "m.mgb"));
  EXPECT_EQ(report.meta_written, 2u);
  EXPECT_EQ(report.meta_changed, (std::vector<std::string>{"hold:ok", "qry:newer"}));
  EXPECT_EQ(report.meta_skipped, 2u);
  EXPECT_EQ(b.store().meta_get("qry:newer").value(), R"({"last_run_at":3,"q":"new","updated_at":7})");
  EXPECT_EQ(b.store().meta_get("qry:older").value(), R"({"updated_at":5,"q":"mine"})");
  EXPECT_EQ(b.store().meta_get("retention:x").value(), "2");
}

// A declaration this memory could not read refuses the bundle before its
// records are applied, naming the row, rather than being dropped while the
// import reports success.
TEST(BundleImport, AnUnreadableDeclarationRefusesTheWholeBundle) {
  for (const std::string key : {"anon:ns", "hold:ns", "retention_floor:ns"}) {
    TempMemory a;
    must(add(a.store(), fact("ada", "likes", "tea")));
    ASSERT_TRUE(a.store().meta_put(key, "{not json"));
    TempMemory b;
    auto r = import_bundle_until(b.store(), bundle_of(a, "m.mgb"));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(r.error().to_string().starts_with("FMT-E001: format error: bundle meta row " + key + " does not read: "))
        << r.error().to_string();
    EXPECT_EQ(b.count("grains"), 0) << key;
    EXPECT_EQ(b.store().meta_get(key).value(), std::nullopt);
  }
}

TEST(BundleImport, AReadOnlyHandleRefusesAtTheFirstGrain) {
  TempMemory a;
  must(add(a.store(), fact("ada", "likes", "tea")));
  const std::string path = bundle_of(a, "a.mgb");
  TempMemory b;
  KelnoOptions ro;
  ro.read_only = true;
  b.reopen(ro);
  auto r = import_bundle_until(b.store(), path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "STO-E004: refusing write on a read-only memory: cannot import a bundle \u2014 this memory handle was "
            "opened with read_only: true");
}

// An attestation from a trusted key whose signature does not verify refuses
// the bundle, whatever the policy that counts; "off" checks nothing.
TEST(BundleAuthors, AnAttestationThatFailsItsCheckRefusesTheBundle) {
  TempMemory m;
  auto seed = parse_hex32("seed", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed.has_value());
  auto signer = Signer::from_seed(*seed);
  ASSERT_TRUE(signer.has_value());
  const std::string doc = "{\"keys\":{\"" + signer->key_id() + "\":\"" +
                          core::lower_hex(signer->public_key()) + "\"}}";
  ASSERT_TRUE(set_trusted_authors(m.store(), doc).has_value());

  core::Fact f = fact("ada", "likes", "tea");
  auto target = f.serialize_dyn();
  ASSERT_TRUE(target.has_value());
  auto attestation = signer->attestation_for(target->hash, 1000);
  ASSERT_TRUE(attestation.has_value());
  std::string sig = (*attestation->common().context)["sig"].get<std::string>();
  sig[0] = sig[0] == '0' ? '1' : '0';
  (*attestation->common().context)["sig"] = sig;
  auto spoiled = attestation->serialize_dyn();
  ASSERT_TRUE(spoiled.has_value());
  Bundle bundle;
  bundle.records.push_back({1, 1, target->hash, target->bytes});
  bundle.records.push_back({1, 2, spoiled->hash, spoiled->bytes});

  for (AttestPolicy policy : {AttestPolicy::Verify, AttestPolicy::Require}) {
    set_attest_policy(m.store(), policy);
    auto refused = check_bundle_authors(m.store(), bundle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "CRY-E002");
    EXPECT_NE(refused.error().to_string().find("bundle attestation " + spoiled->hash.to_hex() + ": "),
              std::string::npos)
        << refused.error().to_string();
  }
  set_attest_policy(m.store(), AttestPolicy::Off);
  auto unchecked = check_bundle_authors(m.store(), bundle);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(unchecked->unsigned_ + unchecked->attested, 0U);
}

}  // namespace
}  // namespace kelno::store
