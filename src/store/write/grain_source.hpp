#pragma once
// A batch's grains handed to the write a few at a time, as the caller
// builds them, so that the write's first reads (the addresses, the first
// slice's dictionary ids) reach the server while later grains are still
// being built.
#include <vector>

#include "core/grain/grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

class GrainSource {
 public:
  GrainSource() = default;
  GrainSource(const GrainSource&) = delete;
  GrainSource& operator=(const GrainSource&) = delete;
  virtual ~GrainSource() = default;
  // Appends the batch's next grains to `out`, in batch order; false, with
  // nothing appended, once every grain has come. An error refuses the whole
  // batch: nothing of it is written, and that error is the one reported.
  // Runs on the thread writing the batch, which holds `store`; each grain
  // stays alive and unchanged until the write returns. Not called again
  // after false or an error.
  virtual core::Result<bool> next(Kelno& store, std::vector<const core::AddableDyn*>& out) = 0;
  // Said once, before the first `next`, by a write that looks each handful
  // up as it comes, its thread then waiting on the server between
  // handfuls: a source that can build grains on a thread of its own
  // should then, rather than in `next`.
  virtual void taken_as_they_come() {}
};

}  // namespace kelno::store
