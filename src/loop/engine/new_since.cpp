#include "loop/engine/new_since.hpp"

#include <limits>

#include "core/result.hpp"

namespace kelno::loop {
namespace {

GrainQuery op_window(const NewSince& since) {
  GrainQuery query;
  query.after_op = since.after_op;
  if (since.through) query.through_op = since.through->op_seq;
  return query;
}

}  // namespace

std::optional<GrainQuery> NewSince::counted() const {
  GrainQuery query = op_window(*this);
  if (after_op || !watermark_ms) return query;
  if (*watermark_ms == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  query.since_ms = *watermark_ms + 1;
  return query;
}

GrainQuery NewSince::analysed() const {
  GrainQuery query = op_window(*this);
  if (!after_op) query.since_ms = watermark_ms;
  return query;
}

LoopResult<NewSince> new_since(const SubstrateRead& substrate, std::optional<std::int64_t> after_ms,
                               const std::optional<OpCursor>& kept_cursor) {
  NewSince since;
  since.watermark_ms = after_ms;
  KELNO_TRY(since.through, substrate.newest_op());
  if (!since.through || !kept_cursor) return since;
  const OpCursor& kept = *kept_cursor;
  // A cursor past the newest entry, or one naming another address than the
  // entry at its place, was not kept by a pass over this op log.
  if (kept.op_seq > since.through->op_seq) return since;
  KELNO_TRY(const bool held, substrate.holds_op(kept));
  if (held) since.after_op = kept.op_seq;
  return since;
}

}  // namespace kelno::loop
