/*
 * Tests how a passphrase becomes a key and what that key protects, then how telemetry gathers and
 * forgets recall events. The key file beside a memory holds the salt and costs; parsing it gives
 * the parameters from which derive_passphrase_key makes the key that opens the memory. Many tests
 * also look at the files on disk, to show that a refused call changed nothing or that sealed text
 * cannot be found there. Telemetry events wait in a buffer until they are flushed, and the
 * statistics are read from the stored rows.
 */
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "store/blobcrypt.hpp"
#include "store/clock.hpp"
#include "store/kdf.hpp"
#include "store/open.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A view and not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(KdfSidecar, ParsesLooseWhitespaceAndRefusesEachMalformedForm) {
  const std::string salt = "00112233445566778899AABBCCDDEEFF";
  auto ok = parse_kdf_sidecar("v1\targon2id  " + salt + " 19456 2 1", "p.kdf");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // 32 hex digits make 16 bytes, so index 15 is the last one, written FF; upper-case digits are
  // accepted.
  EXPECT_EQ(ok->salt[15], 0xFF);
  EXPECT_EQ(ok->memory_kib, 19456u);

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string s = "v1 argon2id " + salt + " ";
  // Each row breaks one thing. The short salt has 30 digits, one byte too few; positions in the
  // hex error count from 0, so the g of 0g is at 1. The range rows put one cost out of bounds and
  // keep the others valid: 7 or 1048577 for memory, 0 or 17 for passes and for lanes. The last row
  // does not fit in 32 bits, so it fails as a number before any range applies.
  for (const Case& c : {
           Case{s + "19456 2 1 extra", "malformed KDF sidecar: p.kdf"},
           Case{"v2 argon2id " + salt + " 19456 2 1", "malformed KDF sidecar: p.kdf"},
           Case{"v1 argon2i " + salt + " 19456 2 1", "malformed KDF sidecar: p.kdf"},
           Case{"v1 argon2id 001122334455667788990011223344 19456 2 1", "KDF salt has wrong length"},
           Case{"v1 argon2id 0g 19456 2 1", "Invalid character 'g' at position 1"},
           Case{"v1 argon2id 012 19456 2 1", "Odd number of digits"},
           Case{s + "7 2 1", "KDF parameters out of range"},
           Case{s + "1048577 2 1", "KDF parameters out of range"},
           Case{s + "19456 0 1", "KDF parameters out of range"},
           Case{s + "19456 17 1", "KDF parameters out of range"},
           Case{s + "19456 2 0", "KDF parameters out of range"},
           Case{s + "19456 2 17", "KDF parameters out of range"},
           Case{s + "19456 x 1", "invalid digit found in string"},
           Case{s + "99999999999 2 1", "number too large to fit in target type"},
       }) {
    auto r = parse_kdf_sidecar(c.text, "p.kdf");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), "CRY-E001: crypto error: " + c.message) << c.text;
  }
  // Changed by hand, past the parser. Argon2 needs at least 8 KiB for each lane, so 2 lanes need
  // 16, and the derivation itself refuses 8.
  KdfParams tight = *ok;
  tight.memory_kib = 8;
  tight.parallelism = 2;
  EXPECT_EQ(derive_passphrase_key("pw", tight).error().payload(), "memory cost is too small");
}

TEST(KdfSidecar, DerivationIsStableAndTheSidecarIsNeverReplaced) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  EXPECT_EQ(Kelno::derive_key_for(path, "   ").error().payload(), "passphrase must not be empty or whitespace-only");
  // The blank passphrase is refused before a key file is written.
  EXPECT_FALSE(std::filesystem::exists(path + ".kdf"));
  auto a = Kelno::derive_key_for(path, "correct horse");
  ASSERT_TRUE(a) << a.error().to_string();
  const std::string line = read_file(path + ".kdf");
  // The engine writes a word after the costs, log-bound, in the place where the parser test above
  // has extra refused.
  EXPECT_TRUE(line.ends_with(" 19456 2 1 log-bound\n")) << line;
  EXPECT_TRUE(line.starts_with("v1 argon2id "));
  // A fresh salt would give another key, so equality shows that the salt was taken from the
  // existing file.
  EXPECT_EQ(*Kelno::derive_key_for(path, "correct horse"), *a);
  EXPECT_NE(*Kelno::derive_key_for(path, " correct horse"), *a) << "the passphrase is not trimmed";
  EXPECT_EQ(read_file(path + ".kdf"), line);

  // A lost key file beside an existing memory is refused, not regenerated.
  write_file(path, "not empty");
  std::filesystem::remove(path + ".kdf");
  auto lost = Kelno::derive_key_for(path, "correct horse");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), "CRY-E001");
  EXPECT_TRUE(lost.error().payload().starts_with("key file missing")) << lost.error().payload();
  EXPECT_FALSE(std::filesystem::exists(path + ".kdf"));
}

// A key file weaker than the engine's own (planted before the first open,
// say) seals no new memory; a memory an earlier build sealed under one
// still opens, with a warning that names what is weak.
TEST(KdfSidecar, AWeakKeyFileSealsNoNewMemoryAndIsNamedAtTheOpenOfAnExistingOne) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  // The parser accepts these costs, as the call further down shows, so the refusal comes from the
  // rule for new memories and not from parsing.
  write_file(path + ".kdf", "v1 argon2id " + std::string(32, '0') + " 8 1 1\n");
  auto refused = open_with_passphrase_telemetry(path, "pw", TelemetryMode::Off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "CRY-E001");
  EXPECT_NE(refused.error().payload().find("an all-zero salt, a memory cost of 8 KiB (the default is 19456), 1 pass"),
            std::string::npos)
      << refused.error().payload();
  EXPECT_FALSE(std::filesystem::exists(path));

  // Sealed under that key file as an earlier build would have.
  auto params = parse_kdf_sidecar(read_file(path + ".kdf"), path + ".kdf");
  ASSERT_TRUE(params);
  auto key = derive_passphrase_key("pw", *params);
  ASSERT_TRUE(key);
  {
    // Opening with the derived key itself does not meet the refusal above. The block ends the
    // handle's life before the memory is opened again by passphrase.
    KelnoOptions options;
    options.encryption_key = *key;
    auto m = open_internal(path, std::move(options), TelemetryMode::Off);
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE((*m)->meta_put("greeting", "hello"));
  }
  auto reopened = open_with_passphrase_telemetry(path, "pw", TelemetryMode::Off);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // The two stars unwrap the result and then the optional value inside it.
  EXPECT_EQ(**(*reopened)->meta_get("greeting"), "hello");
  const auto& warnings = (*reopened)->open_warnings();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("weaker costs than the engine writes (an all-zero salt") != std::string::npos;
  }));
}

TEST(OpenPassphrase, SealedMemoryReopensAndWrongPassphraseWritesNothing) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    // The block closes the handle before the files are read raw. The telemetry record is never
    // flushed by hand, yet its sample is found after the reopen, so closing must have written it.
    auto k = open_with_passphrase_telemetry(path, "pw-1", TelemetryMode::Aggregate);
    ASSERT_TRUE(k) << k.error().to_string();
    ASSERT_FALSE((*k)->open_warnings().empty());
    EXPECT_TRUE((*k)->open_warnings().back().starts_with("encryption-at-rest ON (AES-256-GCM)"));
    ASSERT_TRUE((*k)->blob_key());
    ASSERT_TRUE((*k)->meta_put("greeting", "plaintext-that-must-not-leak"));
    (*k)->telemetry()->record({.ns = "ns", .query = "who is alice", .ts_ms = 1});
  }
  EXPECT_EQ(read_file(path).find("plaintext-that-must-not-leak"), std::string::npos);
  EXPECT_EQ(read_file(path + ".telemetry.db").find("who is alice"), std::string::npos);

  // A snapshot of the whole file: the failed open must leave it the same byte for byte.
  const std::string before = read_file(path);
  auto wrong = open_with_passphrase_telemetry(path, "pw-2", TelemetryMode::Off);
  ASSERT_FALSE(wrong);
  // A wrong passphrase still derives a well-formed key, so the failure shows as a storage error
  // when the file is opened and not as a crypto error from the derivation.
  EXPECT_EQ(wrong.error().code(), "STO-E001");
  EXPECT_NE(wrong.error().payload().find("wrong key"), std::string::npos) << wrong.error().to_string();
  EXPECT_EQ(read_file(path), before);

  auto k = open_with_passphrase_telemetry(path, "pw-1", TelemetryMode::Aggregate);
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_EQ(**(*k)->meta_get("greeting"), "plaintext-that-must-not-leak");
  auto stats = (*k)->telemetry()->query_stats(std::nullopt);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].sample, "who is alice");
  // Closes the writing handle before the read-only open.
  k->reset();
  auto ro = open_read_only_with_passphrase(path, "pw-1", std::nullopt);
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_TRUE((*ro)->read_only());
}

TEST(BlobSeal, RoundTripAndEveryTamperingFails) {
  SecretKey::Bytes kb;
  kb.fill(1);
  const SecretKey key(kb);
  kb.fill(2);
  const SecretKey other(kb);
  const auto aad = bytes_of("address");
  auto empty = blobcrypt::seal(key, aad, {});
  ASSERT_TRUE(empty);
  // Sealing nothing shows the fixed overhead of 37 bytes, and opening it must give empty content
  // rather than an error.
  EXPECT_EQ(empty->size(), 37u);
  EXPECT_TRUE(blobcrypt::open(key, aad, *empty)->empty());

  auto a = *blobcrypt::seal(key, aad, bytes_of("attachment"));
  auto b = *blobcrypt::seal(key, aad, bytes_of("attachment"));
  EXPECT_NE(a, b) << "fresh nonces";
  EXPECT_EQ(*blobcrypt::open(key, aad, b), Bytes(bytes_of("attachment").begin(), bytes_of("attachment").end()));
  const std::string failed = "blob decryption failed \xE2\x80\x94 wrong key, or the blob was tampered with";
  EXPECT_EQ(blobcrypt::open(other, aad, a).error().payload(), failed);
  // The address is bound into the seal, so a blob moved to another address fails exactly as one
  // opened with the wrong key.
  EXPECT_EQ(blobcrypt::open(key, bytes_of("other"), a).error().payload(), failed);
  // Flips one bit in each byte from index 9 to the end, one byte per round, so a part left
  // unauthenticated would show up with its index.
  for (std::size_t i = 9; i < a.size(); ++i) {
    Bytes t = a;
    t[i] ^= 0x80;
    EXPECT_EQ(blobcrypt::open(key, aad, t).error().payload(), failed) << i;
  }
  // The first nine bytes, tested at both ends, mark the format. Damage there is reported as not
  // being a sealed blob, before any decryption error.
  for (std::size_t i : {0u, 8u}) {
    Bytes t = a;
    t[i] ^= 0x01;
    EXPECT_EQ(blobcrypt::open(key, aad, t).error().payload(), "not an encrypted blob");
  }
  // 30 bytes keep the format mark but fall short of the 37 that even an empty blob takes, so this
  // counts as a failed decryption.
  EXPECT_EQ(blobcrypt::open(key, aad, Bytes(a.begin(), a.begin() + 30)).error().payload(), failed);
}

TEST(TelemetryMode, ParsesTheWordsOfEachMode) {
  EXPECT_EQ(parse_telemetry_mode("  FULL "), TelemetryMode::Full);
  EXPECT_EQ(parse_telemetry_mode("Aggregate_Hashed"), TelemetryMode::AggregateHashed);
  // Blank means off, while an unknown word gives no mode at all, so a caller can tell the two
  // apart.
  EXPECT_EQ(parse_telemetry_mode(" "), TelemetryMode::Off);
  EXPECT_EQ(parse_telemetry_mode("agg"), TelemetryMode::Aggregate);
  EXPECT_EQ(parse_telemetry_mode("verbose"), std::nullopt);
}

core::Hash hash_of(char c) { return core::Hash(core::sha256(std::string(1, c))); }

TEST(TelemetryFlush, AggregatesQueriesCountsGrainsAndScrubs) {
  TempDir dir;
  auto t = Telemetry::open(dir.path("m.db"), std::nullopt, TelemetryMode::Full);
  ASSERT_TRUE(t) << t.error().to_string();
  Telemetry& tel = **t;
  // Recent times: the first flush of a full log also prunes rows past 90 days.
  const std::int64_t now = now_ms();
  // The queries " Who " and "who" are trimmed and lower-cased to one key, so the first two events
  // share a row: 2 runs, 1 of them empty, 2 + 0 = 2 results. The third has no query and adds no
  // query row, but is still logged.
  tel.record({.ns = "a", .top_hashes = {hash_of('x'), hash_of('x')}, .subject = "bob", .query = " Who ", .ts_ms = now + 10, .n_results = 2});
  tel.record({.ns = "a", .top_hashes = {}, .subject = "bob", .query = "who", .ts_ms = now + 20, .n_results = 0});
  tel.record({.ns = "b", .top_hashes = {hash_of('y')}, .ts_ms = now + 30, .n_results = 1});
  ASSERT_TRUE(tel.flush());
  EXPECT_EQ(tel.buffered(), 0u);
  auto q = *tel.query_stats(std::nullopt);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].run_count, 2);
  EXPECT_EQ(q[0].empty_count, 1);
  EXPECT_EQ(q[0].sum_results, 2);
  EXPECT_EQ(q[0].sample, "who");
  // Namespace, subject, an empty part and the query, joined by \x01. The literal is split before
  // bob because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(q[0].qkey, std::string("a\x01" "bob\x01\x01" "who"));
  auto access = *tel.access_stats(std::string("a"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].recall_count, 2) << "listed twice, counted twice";
  EXPECT_EQ(*tel.db().query("SELECT COUNT(*) FROM telem_recall_log", {})->at(0).integer(0), 3);

  // Left in the buffer on purpose: the scrub must deal with events not yet stored. Of the four
  // events, the first and this one list x, which leaves 2 log rows.
  tel.record({.ns = "a", .top_hashes = {hash_of('x')}, .ts_ms = now + 40});
  ASSERT_TRUE(tel.scrub(hash_of('x')));
  EXPECT_EQ(tel.buffered(), 0u);
  EXPECT_TRUE(tel.access_stats(std::string("a"))->empty());
  EXPECT_EQ(*tel.db().query("SELECT COUNT(*) FROM telem_recall_log", {})->at(0).integer(0), 2);
  ASSERT_TRUE(tel.scrub_namespace("b"));
  EXPECT_TRUE(tel.access_stats(std::string("b"))->empty());
  // Scrubbing b leaves the query row of a in place; the subject scrub then removes it.
  EXPECT_EQ(tel.query_stats(std::string("a"))->size(), 1u);
  ASSERT_TRUE(tel.scrub_subject("bob"));
  EXPECT_TRUE(tel.query_stats(std::nullopt)->empty());

  // More events than the buffer holds, with no flush between, so the count must stop at the cap.
  for (int i = 0; i < 8200; ++i) tel.record({.ns = "c", .ts_ms = i});
  EXPECT_EQ(tel.buffered(), Telemetry::kBufferCap);
}

TEST(TelemetryFlush, HashedModeKeysByHmacWhenSealed) {
  TempDir dir;
  auto plain = *Telemetry::open(dir.path("p.db"), std::nullopt, TelemetryMode::AggregateHashed);
  SecretKey::Bytes kb;
  kb.fill(3);
  auto keyed = *Telemetry::open(dir.path("k.db"), SecretKey(kb), TelemetryMode::AggregateHashed);
  // The key for query keys is set apart from the key that seals the file, although this test uses
  // the same bytes for both.
  keyed->set_qkey_key(SecretKey(kb));
  const RecallEvent e{.ns = "a", .query = "Q"};
  // Three separators in a row: the event has no subject, so that part is empty, and the query is
  // lower-cased.
  const std::string fp = std::string("a\x01\x01\x01q");
  const auto digest = core::sha256(fp);
  std::string hex;
  for (auto b : digest) {
    static const char* d = "0123456789abcdef";
    hex.push_back(d[b >> 4]);
    hex.push_back(d[b & 15]);
  }
  EXPECT_EQ(plain->query_key(e), hex);
  EXPECT_EQ(keyed->query_key(e).size(), 64u);
  // As long as a SHA-256 digest in hex, but not the bare digest, which could be recomputed from a
  // guessed query without the key.
  EXPECT_NE(keyed->query_key(e), hex);
  plain->record(e);
  ASSERT_TRUE(plain->flush());
  auto q = *plain->query_stats(std::nullopt);
  ASSERT_EQ(q.size(), 1u);
  // A readable sample would undo the hashing of the key, so it stays empty.
  EXPECT_EQ(q[0].sample, "");

  // Neither key nor sample can be read, yet a subject scrub reaches the
  // rows of that subject and only those.
  for (Telemetry* tel : {plain.get(), keyed.get()}) {
    tel->record({.ns = "a", .subject = "bob", .query = "where", .ts_ms = 1});
    tel->record({.ns = "a", .subject = "ann", .query = "where", .ts_ms = 1});
    ASSERT_TRUE(tel->flush());
    // Counted relative to the rows already there: the plain store also holds the earlier event, so
    // it goes from 3 to 2 and the keyed one from 2 to 1.
    const auto before = tel->query_stats(std::nullopt)->size();
    ASSERT_TRUE(tel->scrub_subject("bob"));
    EXPECT_EQ(tel->query_stats(std::nullopt)->size(), before - 1);
  }
}

TEST(TelemetryOpen, HandleWithoutTelemetryReportsZeroBudget) {
  TempDir dir;
  auto k = open_internal(dir.path("m.db"), std::nullopt, TelemetryMode::Off);
  ASSERT_TRUE(k);
  // With telemetry off the call still succeeds and gives zeros, not an error.
  EXPECT_EQ(*(*k)->telemetry_budget_stats(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace kelno::store
