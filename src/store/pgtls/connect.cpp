#include "store/pgtls/connect.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/text/hex.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/url.hpp"

namespace kelno::store::pgtls {

using core::KelnoError;
using core::Result;

namespace {

// A path that cannot exist (its parent is not a directory): the client
// then uses no file of that kind instead of its home-directory default.
constexpr const char* kNoFile = "/dev/null/kelno-none";

std::string openssl_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads the root file the way the client will: every certificate section
// must be a certificate, other sections are skipped.
Result<void> check_root_file(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(KelnoError::validation("sslrootcert " + path + ": " + why));
  };
  ERR_clear_error();
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    const int e = errno;
    ERR_clear_error();
    return fail(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  }
  std::size_t certs = 0;
  Result<void> outcome;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
      } else {
        outcome = fail(openssl_text());
      }
      break;
    }
    const bool is_cert = std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "TRUSTED CERTIFICATE") == 0 ||
                         std::strcmp(name, "X509 CERTIFICATE") == 0;
    if (is_cert) {
      const unsigned char* p = data;
      X509* cert = std::strcmp(name, "TRUSTED CERTIFICATE") == 0 ? d2i_X509_AUX(nullptr, &p, len)
                                                                  : d2i_X509(nullptr, &p, len);
      if (cert == nullptr) outcome = fail(openssl_text());
      X509_free(cert);
      ++certs;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!outcome) break;
  }
  BIO_free(bio);
  if (!outcome) return outcome;
  if (certs == 0)
    return std::unexpected(KelnoError::validation("sslrootcert " + path + " contained no PEM certificates"));
  return {};
}

// The client's decoding of a query parameter: every "%" followed by two
// hex digits is the byte they name. Absent for a malformed escape, which
// the client refuses itself.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = core::hex_digit_value(text[i + 1]);
    const int low = core::hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A TLS setting's value as the client reads it (a root file's path may be
// written with escapes); one with a malformed escape, which the client would
// refuse, as written.
std::string setting_value(std::string_view value) {
  return percent_decoded(value).value_or(std::string(value));
}

Result<SslLevel> sslmode_level(std::string_view word) {
  if (word == "disable") return SslLevel::Disable;
  if (word == "allow" || word == "prefer") return SslLevel::Prefer;
  if (word == "require") return SslLevel::Require;
  if (word == "verify-ca") return SslLevel::VerifyCa;
  if (word == "verify-full") return SslLevel::VerifyFull;
  return std::unexpected(KelnoError::validation(
      "unknown sslmode " + std::string(word) +
      " \xE2\x80\x94 expected one of disable, allow, prefer, require, verify-ca, verify-full"));
}

std::string_view level_word(SslLevel mode) {
  switch (mode) {
    case SslLevel::Disable: return "disable";
    case SslLevel::Prefer: return "prefer";
    case SslLevel::Require: return "require";
    case SslLevel::VerifyCa: return "verify-ca";
    case SslLevel::VerifyFull: return "verify-full";
  }
  return "prefer";
}

void set_option(ConnectPlan& plan, std::string_view key, std::string value) {
  for (std::size_t i = 0; i < plan.keywords.size(); ++i) {
    if (plan.keywords[i] == key) {
      plan.values[i] = std::move(value);
      return;
    }
  }
  plan.keywords.emplace_back(key);
  plan.values.push_back(std::move(value));
}

bool has_option(const ConnectPlan& plan, std::string_view key) {
  for (const std::string& k : plan.keywords)
    if (k == key) return true;
  return false;
}

// The level a connection runs at, which is never less than the client
// would demand of the same DSN, and the refusals of root settings that
// would verify less than they seem to:
// - a root file under require verifies the chain, as verify-ca;
// - the verify levels need a root named in the DSN: no trust store is
//   assumed for them;
// - "system" (the operating system's trust store) only at verify-full, since
//   at a level without the host-name check a certificate any public
//   authority issued for any name would pass.
Result<SslLevel> verified_level(const SslRequest& request) {
  const std::optional<std::string>& root = request.root_cert;
  const std::string word(level_word(request.mode));
  switch (request.mode) {
    case SslLevel::Disable:
      if (root)
        return std::unexpected(KelnoError::validation(
            "the DSN sets both sslmode=disable and sslrootcert \xE2\x80\x94 the connection would be plaintext and "
            "the root bundle unused; drop one"));
      return SslLevel::Disable;
    case SslLevel::Prefer: return SslLevel::Prefer;
    case SslLevel::Require:
    case SslLevel::VerifyCa:
      if (root == "system")
        return std::unexpected(KelnoError::validation(
            "sslrootcert=system trusts every public certificate authority, so it needs sslmode=verify-full "
            "\xE2\x80\x94 under sslmode=" + word + " a certificate any of them issued for any host name would pass"));
      if (!root && request.mode == SslLevel::VerifyCa)
        return std::unexpected(KelnoError::validation(
            "sslmode=verify-ca needs sslrootcert: the file of the certificate authority that signs the server's "
            "certificate"));
      return root ? SslLevel::VerifyCa : SslLevel::Require;
    case SslLevel::VerifyFull:
      if (!root)
        return std::unexpected(KelnoError::validation(
            "sslmode=verify-full needs sslrootcert: the file of the certificate authority that signs the server's "
            "certificate, or sslrootcert=system for the operating system's trusted roots"));
      return SslLevel::VerifyFull;
  }
  return SslLevel::Prefer;
}

constexpr std::string_view kClientNoTls = "server does not support SSL, but SSL was required";
constexpr std::string_view kNoTls = "server does not support TLS";

// The client's words for a server without TLS, in the store's own.
std::string connect_failure(std::string text) {
  if (const auto at = text.find(kClientNoTls); at != std::string::npos) text.replace(at, kClientNoTls.size(), kNoTls);
  return text;
}

Result<pg::ConnPtr> connect_once(const ConnectPlan& plan, std::string_view sslmode) {
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (std::size_t i = 0; i < plan.keywords.size(); ++i) {
    if (plan.keywords[i] == "sslmode") continue;
    keys.push_back(plan.keywords[i].c_str());
    vals.push_back(plan.values[i].c_str());
  }
  const std::string mode(sslmode);
  keys.push_back("sslmode");
  vals.push_back(mode.c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  pg::ConnPtr conn(PQconnectdbParams(keys.data(), vals.data(), 0));
  if (conn == nullptr) return std::unexpected(KelnoError::storage("postgres client: out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return std::unexpected(KelnoError::storage(connect_failure(pg::client_text(PQerrorMessage(conn.get())))));
  // The module is a guest in its host's process: server notices (such as
  // "drop cascades to …") are not printed on its standard error.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

}  // namespace

Result<SslRequest> split_ssl_request(std::string_view dsn) {
  SslRequest out;
  const pg::SplitUrl url = pg::split_url(dsn);
  std::vector<std::string_view> kept;
  for (const pg::UrlPiece& p : url.pieces) {
    // The client decodes a parameter's name before it looks it up, so a
    // TLS setting is recognised however its name is spelled; its value is
    // decoded too.
    const std::optional<std::string> key = p.key ? percent_decoded(*p.key) : std::nullopt;
    if (key == "sslmode") {
      KELNO_TRY(out.mode, sslmode_level(setting_value(p.value)));
      continue;
    }
    if (key == "sslrootcert" && !p.value.empty()) {
      out.root_cert = setting_value(p.value);
      continue;
    }
    // The client's older spellings of sslmode=require: `requiressl` with a
    // value starting "1", and `ssl=true`. They raise the level and never
    // lower it (the client reads other `requiressl` values as prefer).
    if (key == "requiressl") {
      const std::optional<std::string> value = percent_decoded(p.value);
      if (value && value->starts_with('1')) out.mode = std::max(out.mode, SslLevel::Require);
      continue;
    }
    if (key == "ssl" && percent_decoded(p.value) == "true") {
      out.mode = std::max(out.mode, SslLevel::Require);
      continue;
    }
    if (key == "service")
      return std::unexpected(KelnoError::validation(
          "the DSN names service=" + std::string(p.value) +
          " \xE2\x80\x94 the store does not read connection service files, and the TLS settings of one would be "
          "ignored; write the connection settings into the DSN"));
    // The store reads its own parameters by their names as written
    // (pg/url.hpp); a name it would not read goes on to the client, which
    // refuses an option it does not know, rather than vanishing here.
    if (p.key && (*p.key == "pool" || *p.key == "pool_idle_secs" || *p.key == "provision" ||
                  *p.key == "meta_schema" || *p.key == "schema"))
      continue;
    kept.push_back(p.text);
  }
  out.dsn = pg::join_url(url.base, kept);
  return out;
}

Result<ConnectPlan> plan_connect(std::string_view dsn) {
  KELNO_TRY(auto request, split_ssl_request(dsn));
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(request.dsn.c_str(), &error);
  if (options == nullptr) {
    std::string text = "invalid connection string: " + pg::client_text(error);
    PQfreemem(error);
    return std::unexpected(KelnoError::storage(std::move(text)));
  }
  ConnectPlan plan;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    plan.keywords.emplace_back(o->keyword);
    plan.values.emplace_back(o->val);
    if (std::strcmp(o->keyword, "password") == 0 && *o->val != '\0') plan.dsn_password = true;
  }
  PQconninfoFree(options);

  if (!has_option(plan, "application_name")) set_option(plan, "application_name", "kelno");
  if (!has_option(plan, "client_encoding")) set_option(plan, "client_encoding", "UTF8");
  if (!has_option(plan, "gssencmode")) set_option(plan, "gssencmode", "disable");
  if (!has_option(plan, "sslcert")) set_option(plan, "sslcert", kNoFile);
  if (!has_option(plan, "sslkey")) set_option(plan, "sslkey", kNoFile);
  if (!has_option(plan, "sslcrl")) set_option(plan, "sslcrl", kNoFile);

  KELNO_TRY(plan.mode, verified_level(request));
  switch (plan.mode) {
    case SslLevel::Disable: break;
    case SslLevel::Prefer:
    case SslLevel::Require:
      // No root file: the certificate is not checked at these levels.
      set_option(plan, "sslrootcert", kNoFile);
      break;
    case SslLevel::VerifyCa:
    case SslLevel::VerifyFull: {
      std::string root = *request.root_cert;
      if (root == "system") {
        root = X509_get_default_cert_file();
      } else {
        KELNO_TRY_VOID(check_root_file(root));
      }
      set_option(plan, "sslrootcert", std::move(root));
      break;
    }
  }
  set_option(plan, "sslmode", std::string(level_word(plan.mode)));
  return plan;
}

Result<pg::ConnPtr> connect(const ConnectPlan& plan) {
  switch (plan.mode) {
    case SslLevel::Disable: return connect_once(plan, "disable");
    case SslLevel::Prefer: {
      // TLS first; plaintext only when the server answers that it has no
      // TLS at all, never after a failed handshake.
      auto tls = connect_once(plan, "require");
      if (tls || tls.error().payload().find(kNoTls) == std::string::npos) return tls;
      return connect_once(plan, "disable");
    }
    case SslLevel::Require: return connect_once(plan, "require");
    case SslLevel::VerifyCa: return connect_once(plan, "verify-ca");
    case SslLevel::VerifyFull: return connect_once(plan, "verify-full");
  }
  return connect_once(plan, "require");
}

std::optional<std::string> password_warning(SslLevel mode) {
  if (mode == SslLevel::VerifyCa || mode == SslLevel::VerifyFull) return std::nullopt;
  return "postgres: a password is sent to the server under sslmode=" + std::string(level_word(mode)) +
         ", which does not verify the server's certificate \xE2\x80\x94 whoever answers at that address can read "
         "it; use sslmode=verify-full (or verify-ca) with sslrootcert";
}

}  // namespace kelno::store::pgtls
