#pragma once
// Opening one PostgreSQL session with the store's TLS policy. The store
// reads `sslmode` and `sslrootcert` itself and hands the client explicit
// settings, so nothing is taken from the user's home directory or the
// environment by default:
//
//   sslmode            client sslmode   certificate check     root file
//   disable            disable          none                  refused
//   allow, prefer, —   require, then    none                  not read
//                      disable only if
//                      the server has
//                      no TLS
//   require            require          none                  none given
//   require            verify-ca        chain                 read
//   verify-ca          verify-ca        chain                 read, required
//   verify-full        verify-full      chain and host name   read, required
//
// No URL connects with less than the client would demand of it: names are
// matched after the client's percent-decoding, its older spellings of
// require (`requiressl=1`, `ssl=true`) raise the level, and `service`, whose
// file's TLS settings the store would ignore, is refused. `sslrootcert=system`
// is the operating system's trust store, at verify-full only. No client
// certificate, no revocation list and no GSS encryption unless the DSN names
// them.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pg/conn.hpp"

namespace kelno::store::pgtls {

enum class SslLevel : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };

struct SslRequest {
  // The DSN the client sees: without `sslmode`, a non-empty `sslrootcert`
  // and the store's own parameters.
  std::string dsn;
  std::optional<std::string> root_cert;
  SslLevel mode = SslLevel::Prefer;
};

// VAL-E001 for an sslmode that is not one of the six words, and for
// `service`.
core::Result<SslRequest> split_ssl_request(std::string_view dsn);

// Everything checked before a connection is tried: the client's own parse
// of the DSN, sslmode, the disable/root-file conflict and the root file.
// The result is what `connect` then runs.
struct ConnectPlan {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  SslLevel mode = SslLevel::Prefer;
  // Whether the DSN carries a password of its own.
  bool dsn_password = false;
};
core::Result<ConnectPlan> plan_connect(std::string_view dsn);

// A new session (STO-E001 when the connect fails).
core::Result<pg::ConnPtr> connect(const ConnectPlan& plan);

// The open warning for a password sent where the server's certificate is
// not verified; none at verify-ca and verify-full.
std::optional<std::string> password_warning(SslLevel mode);

}  // namespace kelno::store::pgtls
