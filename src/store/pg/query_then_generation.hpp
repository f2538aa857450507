#pragma once
// A read-only handle checks after each read whether an erasure retired an
// id it read with (store/fresh_read.hpp), by the server's retirement
// generation. Asked on its own, that check is a second round trip per call.
// Here it travels behind the read's statement, in the same pipeline: the
// server runs it once the statement is done, under a snapshot of its own
// taken after the statement's, so the generation it answers is at least as
// new as the rows the statement read. Read before the rows instead, an
// erasure and a rewrite committed between the two would go unseen.
#include <libpq-fe.h>

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "store/pg/binds.hpp"
#include "store/pg/conn.hpp"

namespace kelno::store::pg {

struct RowsThenGeneration {
  // The statement's answer, as PQexec would give it.
  ResultPtr rows;
  // None when the generation's own statement failed (the statement's rows
  // stand; the caller then asks for the generation on its own).
  std::optional<std::int64_t> generation;
};

// Sends `statement` (bound to `params`) and then `generation` (the
// generation's query, no parameters) behind one sync: one message to the
// server and one answer back. The two run in one implicit transaction, in
// which under READ COMMITTED each still takes a snapshot of its own as it
// starts, the generation's after the statement's; under a stricter
// isolation they share the statement's, which is as good. The generation's
// query writes nothing, so the statement commits or fails as it would
// alone. Fails only when the pipeline could not be sent or read; the
// connection is then left out of pipeline mode when it still can be.
core::Result<RowsThenGeneration> query_then_generation(PGconn* c, const PreparedStatement& statement,
                                                       const EncodedParams& params,
                                                       const PreparedStatement& generation);

// Reads the socket without sleeping until the answer of what was just sent
// is in, for a short while at most (pg_db.cpp says why); nothing on a
// process bound to one CPU.
void await_briefly(PGconn* c);

}  // namespace kelno::store::pg
