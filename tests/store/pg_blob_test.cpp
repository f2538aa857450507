// Blobs of a PostgreSQL memory, against the test run's server: rows of the
// memory schema's `blobs` table, measured without fetching the body,
// reclaimed by erasure inside its transaction, and read without an open.
#include <gtest/gtest.h>

#include "core/grain/fact.hpp"
#include "core/text/hex.hpp"
#include "pg_test_server.hpp"
#include "store/blob/blob_store.hpp"
#include "store/blob/cas_uri.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"

namespace kelno::store {
namespace {

using pg::testing::fresh_schema;
using pg::testing::run_outside;
using pg::testing::url_with;
using pg::testing::value_outside;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class PgBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = fresh_schema("blobs");
    dsn_ = url_with("application_name=pgblobs");
  }
  void TearDown() override {
    store_.reset();
    if (!schema_.empty())
      for (const std::string& s : {schema_, schema_ + "_meta"}) run_outside("DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }
  Kelno& open(const std::string& extra = "") {
    auto opened = open_postgres_internal(dsn_ + extra, schema_, std::nullopt, TelemetryMode::Off);
    EXPECT_TRUE(opened) << opened.error().to_string();
    store_ = std::move(*opened);
    return *store_;
  }
  // The rows of a schema's blobs table, counted outside the store ("none"
  // when the schema has no such table).
  std::string rows_in(const std::string& schema) {
    return value_outside("SELECT count(*) FROM \"" + schema + "\".blobs").value_or("none");
  }
  // Stores a row behind the store's back.
  void plant(std::string_view hex, std::string_view body_hex) {
    ASSERT_TRUE(run_outside("INSERT INTO \"" + schema_ + "\".blobs(hash, body) VALUES (decode('" + std::string(hex) +
                            "', 'hex'), decode('" + std::string(body_hex) +
                            "', 'hex')) ON CONFLICT (hash) DO UPDATE SET body = EXCLUDED.body"));
  }

  std::string schema_;
  std::string dsn_;
  std::unique_ptr<Kelno> store_;
};

TEST_F(PgBlobs, LengthIsTheStoredLengthLessTheSealOverhead) {
  Kelno& k = open();
  auto empty = put_blob(k, {});
  auto hello = put_blob(k, bytes_of("hello"));
  ASSERT_TRUE(empty && hello);
  EXPECT_EQ(*blob_len(k, *empty), 0u);
  EXPECT_EQ(*blob_len(k, *hello), 5u);
  EXPECT_EQ(*put_blob(k, bytes_of("hello")), *hello);
  EXPECT_EQ(rows_in(schema_), "2");

  // A sealed header (magic, version, 12 nonce bytes) followed by 5 + 16
  // bytes measures 5; a bare header measures 0, not a wrapped-around size.
  const std::string header = core::lower_hex(bytes_of("MGB-BLOB1")) + std::string(24, '0');
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  plant(a, header + std::string(42, 'f'));
  plant(b, header);
  EXPECT_EQ(*blob_len(k, cas_uri_of_hex(a)), 5u);
  EXPECT_EQ(*blob_len(k, cas_uri_of_hex(b)), 0u);

  // An altered body keeps its stored length; reading it is refused.
  const std::string hello_hex = (*hello).substr(kCasPrefix.size());
  plant(hello_hex, core::lower_hex(bytes_of("jello")));
  EXPECT_EQ(*blob_len(k, *hello), 5u);
  EXPECT_EQ(get_blob(k, *hello).error().to_string(), "STO-E001: storage error: blob corrupt: " + *hello);
  const std::string gone = cas_uri_of_hex(std::string(64, 'c'));
  EXPECT_EQ(blob_len(k, gone).error().to_string(), "STO-E001: storage error: blob missing: " + gone);
}

TEST_F(PgBlobs, ErasureDeletesTheRowsNoRemainingGrainRefersTo) {
  Kelno& k = open();
  auto shared = put_blob(k, bytes_of("shared"));
  auto own = put_blob(k, bytes_of("own"));
  auto loose = put_blob(k, bytes_of("loose"));
  ASSERT_TRUE(shared && own && loose);
  auto with_refs = [&](std::string subject, std::vector<std::string> uris) {
    core::Fact f(std::move(subject), "scan", "x");
    f.common().created_at = 1700000000000;
    for (std::string& u : uris) f.common().content_refs.push_back(core::ContentRef{.uri = std::move(u)});
    return add(k, f);
  };
  auto pat = with_refs("pat", {*shared, *own});
  auto kim = with_refs("kim", {*shared});
  auto lee = with_refs("lee", {*shared});
  ASSERT_TRUE(pat && kim && lee);

  auto erased = forget_subject_inner(k, "shared", "pat", false, std::nullopt);
  ASSERT_TRUE(erased) << erased.error().to_string();
  EXPECT_EQ(erased->first.blobs_reclaimed, 1u);
  EXPECT_EQ(get_blob(k, *own).error().to_string(), "STO-E001: storage error: blob missing: " + *own);
  EXPECT_EQ(rows_in(schema_), "2");

  ASSERT_TRUE(forget(k, *kim));
  EXPECT_EQ(rows_in(schema_), "2");  // lee still refers to it
  ASSERT_TRUE(forget(k, *lee));
  EXPECT_EQ(rows_in(schema_), "1");
  EXPECT_EQ(*get_blob(k, *loose), bytes_of("loose"));  // never referred to: never an orphan
}

TEST_F(PgBlobs, PairedLayoutKeepsBlobsInTheMemorySchemaAndOfflineReadsFindThem) {
  const std::string paired = "&meta_schema=" + schema_ + "_meta";
  Kelno& k = open(paired);
  auto uri = put_blob(k, bytes_of("attachment"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(rows_in(schema_), "1");
  EXPECT_EQ(rows_in(schema_ + "_meta"), "none");

  auto offline = read_blob_offline(dsn_ + paired + "&schema=" + schema_, *uri);
  ASSERT_TRUE(offline) << offline.error().to_string();
  ASSERT_TRUE(offline->has_value());
  EXPECT_EQ(**offline, bytes_of("attachment"));
}

}  // namespace
}  // namespace kelno::store
