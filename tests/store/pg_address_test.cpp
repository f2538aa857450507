// PostgreSQL addresses and TLS settings: every refusal happens before any
// network I/O, so none of these needs a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "store/pg/layout.hpp"
#include "store/pg/url.hpp"
#include "store/pgtls/connect.hpp"
#include "store_test_util.hpp"

namespace kelno::store::pg {
namespace {

constexpr std::string_view kBase = "postgresql://u@127.0.0.1:1/db";

std::string url(std::string_view query) { return std::string(kBase) + "?" + std::string(query); }

// An environment variable set for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(PgAddress, RefusalsCarryTheirExactTexts) {
  EnvVar pool("KELNO_PG_POOL", nullptr);
  EnvVar idle("KELNO_PG_POOL_IDLE_SECS", nullptr);
  struct Case {
    std::string dsn;
    std::function<std::string(const std::string&)> check;
    std::string expected;
  };
  auto schema = [](const std::string& d) { return error_of(split_schema_url(d)); };
  auto pools = [](const std::string& d) { return error_of(pool_size(d)); };
  auto idles = [](const std::string& d) { return error_of(pool_idle_ttl(d)); };
  auto provision = [](const std::string& d) { return error_of(provision_mode(d)); };
  auto layout = [](const std::string& d) {
    auto split = split_schema_url(d);
    if (!split) return split.error().to_string();
    return error_of(PgLayout::from_url(d, split->second));
  };
  auto tls = [](const std::string& d) { return error_of(pgtls::plan_connect(d)); };
  const std::string v = "VAL-E001: validation error: ";
  const std::vector<Case> cases = {
      {std::string(kBase), schema,
       v + "postgres URL needs ?schema=<name> \xE2\x80\x94 one memory = one schema, so the schema must be named "
           "explicitly"},
      {url("sslmode=require"), schema, v + "postgres URL needs ?schema=<name>"},
      {url("schema="), schema, v + "postgres URL needs ?schema=<name>"},
      {url("pool=0"), pools, v + "postgres URL: pool=\"0\" must be a whole number of connections, at least 1"},
      {url("pool=4&pool=0"), pools, v + "postgres URL: pool=\"0\" must be a whole number of connections, at least 1"},
      {url("pool=4.0"), pools, v + "postgres URL: pool=\"4.0\" must be a whole number of connections, at least 1"},
      {url("pool=%34"), pools, v + "postgres URL: pool=\"%34\" must be a whole number of connections, at least 1"},
      {url("pool_idle_secs=-1"), idles,
       v + "postgres URL: pool_idle_secs=\"-1\" must be a whole number of seconds an idle connection is kept (0 to "
           "keep them for the life of the process)"},
      {url("provision=Never"), provision, v + "postgres URL: provision=\"Never\" is not a mode (auto|never)"},
      {url("schema=1mem"), layout, v + "postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got \"1mem\""},
      {url("schema=mem-1"), layout,
       v + "postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got \"mem-1\""},
      {url("schema=" + std::string(64, 'a')), layout,
       v + "postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got \"" + std::string(64, 'a') + "\""},
      {url("schema=mem&meta_schema=&meta_schema=m"), layout,
       v + "postgres URL: meta_schema= names no schema \xE2\x80\x94 omit the parameter for the single-schema layout"},
      {url("schema=mem&meta_schema=mem"), layout,
       v + "postgres URL: meta_schema=\"mem\" names the memory schema itself \xE2\x80\x94 the metadata schema must "
           "be a different schema; omit the parameter for the single-schema layout"},
      {url("sslmode=Require"), tls,
       v + "unknown sslmode Require \xE2\x80\x94 expected one of disable, allow, prefer, require, verify-ca, "
           "verify-full"},
      {url("sslmode=bogus&sslmode=require"), tls,
       v + "unknown sslmode bogus \xE2\x80\x94 expected one of disable, allow, prefer, require, verify-ca, "
           "verify-full"},
      {url("sslmode=disable&sslrootcert=/nonexistent.pem"), tls,
       v + "the DSN sets both sslmode=disable and sslrootcert \xE2\x80\x94 the connection would be plaintext and "
           "the root bundle unused; drop one"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.dsn), c.expected) << c.dsn;
}

TEST(PgAddress, AcceptedFormsAndTheirValues) {
  EnvVar idle("KELNO_PG_POOL_IDLE_SECS", nullptr);
  {
    EnvVar pool("KELNO_PG_POOL", nullptr);
    EXPECT_EQ(*pool_size(std::string(kBase)), 8u);
    EXPECT_EQ(*pool_size(url("pool=+4")), 4u);
  }
  {
    EnvVar pool("KELNO_PG_POOL", " 12 ");
    EXPECT_EQ(*pool_size(url("x=1")), 12u);
    EXPECT_EQ(*pool_size(url("pool=4")), 4u);  // the DSN wins
  }
  {
    EnvVar pool("KELNO_PG_POOL", "");
    EXPECT_EQ(*pool_size(url("x=1")), 8u);
  }
  {
    EnvVar pool("KELNO_PG_POOL", "abc");
    EXPECT_EQ(error_of(pool_size(url("x=1"))),
              "VAL-E001: validation error: $KELNO_PG_POOL=\"abc\" must be a whole number of connections, at least 1");
  }
  EXPECT_EQ(*pool_idle_ttl(std::string(kBase)), std::chrono::seconds(300));
  EXPECT_EQ(*pool_idle_ttl(url("pool_idle_secs=0")), std::nullopt);
  EXPECT_EQ(*provision_mode(url("provision=auto&provision=never")), ProvisionMode::Never);
  EXPECT_EQ(*provision_mode(std::string(kBase)), ProvisionMode::Auto);

  // split_schema_url: (DSN without its schema pieces, name).
  struct Split {
    std::string query;
    std::string rest;
    std::string name;
  };
  for (const Split& s : std::vector<Split>{{"schema=mem", std::string(kBase), "mem"},
                                           {"schema=&schema=mem", url("schema="), "mem"},
                                           {"schema=a&sslmode=require&schema=b", url("sslmode=require"), "b"}}) {
    auto got = split_schema_url(url(s.query));
    ASSERT_TRUE(got) << s.query;
    EXPECT_EQ(got->first, s.rest) << s.query;
    EXPECT_EQ(got->second, s.name) << s.query;
  }
  EXPECT_EQ(strip_param(url("a=1&&b=2"), "a"), url("&b=2"));
  EXPECT_EQ(strip_param(url("pool"), "pool"), url("pool"));
  EXPECT_EQ(pool_key(url("pool=2&schema=m&x=1&provision=never")), url("x=1"));
  EXPECT_EQ(pool_key(url("pool=2&provision=never")), std::string(kBase));

  for (std::string_view ok : {"Mem_1", "_x"}) EXPECT_TRUE(PgLayout::single(ok)) << ok;
  EXPECT_TRUE(PgLayout::single(std::string(63, 'a')));
  auto paired = PgLayout::from_url(url("meta_schema=mem_meta"), "mem");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->schema_for("meta"), "mem_meta");
  EXPECT_EQ(paired->schema_for("telem_recall_log"), "mem_meta");
  EXPECT_EQ(paired->schema_for("grains"), "mem");
  EXPECT_EQ(paired->schemas(), (std::vector<std::string>{"mem", "mem_meta"}));
  EXPECT_TRUE(PgLayout::from_url(url("meta_schema=Mem"), "mem"));
}

TEST(PgTls, PlanSetsEveryTlsOptionExplicitly) {
  auto value = [](const pgtls::ConnectPlan& p, std::string_view key) -> std::string {
    for (std::size_t i = 0; i < p.keywords.size(); ++i)
      if (p.keywords[i] == key) return p.values[i];
    return "<unset>";
  };
  // The last sslmode wins; the store's own parameters never reach the
  // client; the default application name is the store's.
  auto plan = pgtls::plan_connect(url("sslmode=require&sslmode=disable&pool=2&schema=m&connect_timeout=3"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->mode, pgtls::SslLevel::Disable);
  EXPECT_EQ(value(*plan, "application_name"), "kelno");
  EXPECT_EQ(value(*plan, "connect_timeout"), "3");
  EXPECT_EQ(value(*plan, "gssencmode"), "disable");
  // Nothing is read from the home directory: the client certificate, key
  // and revocation list point at a path that cannot exist.
  for (const char* key : {"sslcert", "sslkey", "sslcrl"}) EXPECT_EQ(value(*plan, key), "/dev/null/kelno-none") << key;

  // A TLS setting's value is read as the client decodes it.
  auto escaped = pgtls::plan_connect(url("sslmode=require&sslmode=%64isable"));
  ASSERT_TRUE(escaped) << escaped.error().to_string();
  EXPECT_EQ(escaped->mode, pgtls::SslLevel::Disable);

  auto named = pgtls::plan_connect(url("application_name=me&sslmode=allow"));
  ASSERT_TRUE(named);
  EXPECT_EQ(value(*named, "application_name"), "me");
  EXPECT_EQ(named->mode, pgtls::SslLevel::Prefer);
  // Below require no root file is read, even a missing one; at require a
  // root file is read and verifies as verify-ca.
  auto prefer = pgtls::plan_connect(url("sslmode=prefer&sslrootcert=/no/such.pem"));
  ASSERT_TRUE(prefer);
  EXPECT_EQ(value(*prefer, "sslrootcert"), "/dev/null/kelno-none");
  EXPECT_TRUE(error_of(pgtls::plan_connect(url("sslmode=require&sslrootcert=/no/such.pem")))
                  .starts_with("VAL-E001: validation error: sslrootcert /no/such.pem: No such file"));
  EXPECT_TRUE(pgtls::password_warning(pgtls::SslLevel::Require).has_value());
  EXPECT_FALSE(pgtls::password_warning(pgtls::SslLevel::VerifyFull).has_value());

  // The client's own parse runs before the store's checks of the TLS
  // settings, and refuses options it does not know.
  auto unknown = pgtls::plan_connect(url("bogus_option=1&sslmode=disable&sslrootcert=x"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("STO-E001: storage error: invalid connection string"))
      << unknown.error().to_string();
  // The store's own parameters are read by their names as written: one
  // spelled with an escape is no store parameter, and the client refuses
  // it rather than the store dropping it unread.
  auto escaped_pool = pgtls::plan_connect(url("po%6Fl=2"));
  ASSERT_FALSE(escaped_pool);
  EXPECT_TRUE(escaped_pool.error().to_string().starts_with("STO-E001: storage error: invalid connection string"))
      << escaped_pool.error().to_string();
}

TEST(PgTls, RootFilesAreCheckedAtTheVerifyLevels) {
  store::testing::TempDir dir;
  const std::string empty = dir.path("empty.pem");
  const std::string key_only = dir.path("key.pem");
  const std::string broken = dir.path("broken.pem");
  store::testing::write_file(empty, "");
  store::testing::write_file(key_only, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIB4Oe6uTfgnpwNvTbmQcO0ZW4kmF9XR0fW1+Ew0MYuGx\n"
                                "-----END PRIVATE KEY-----\n");
  store::testing::write_file(broken, "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
  const std::string v = "VAL-E001: validation error: sslrootcert ";
  EXPECT_EQ(error_of(pgtls::plan_connect(url("sslmode=verify-full&sslrootcert=" + empty))),
            v + empty + " contained no PEM certificates");
  EXPECT_EQ(error_of(pgtls::plan_connect(url("sslmode=verify-ca&sslrootcert=" + key_only))),
            v + key_only + " contained no PEM certificates");
  EXPECT_TRUE(error_of(pgtls::plan_connect(url("sslmode=verify-ca&sslrootcert=" + broken))).starts_with(v + broken + ": "));
  EXPECT_TRUE(error_of(pgtls::plan_connect(url("sslmode=verify-ca&sslrootcert=" + dir.path("absent.pem"))))
                  .starts_with(v + dir.path("absent.pem") + ": No such file"));
  // The path as the client decodes it.
  std::string escaped;
  for (char c : empty) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(error_of(pgtls::plan_connect(url("sslmode=verify-full&sslrootcert=" + escaped))),
            v + empty + " contained no PEM certificates");
  // "system" is the system bundle, never a file of that name.
  auto system = pgtls::plan_connect(url("sslmode=verify-full&sslrootcert=system"));
  EXPECT_TRUE(system) << error_of(system);
}

}  // namespace
}  // namespace kelno::store::pg
