#pragma once
// Per-grain work of a batch that reads nothing of the handle (serializing,
// decoding, tokenizing) split over the handle's helper threads. Each index
// is run exactly once, its result kept at its own index, so the serial steps
// after it see the same values in the same order as a loop would give.
#include <cstddef>
#include <functional>

namespace kelno::store {

class Kelno;

// Runs job(0) … job(n - 1), on several threads when n is large enough, and
// returns when all are done. `job` must touch only its own index's data. An
// exception from a job is rethrown here once every part has finished.
// `beside`, when given, runs on the calling thread first, while the helpers
// start on the jobs (before them all when there are no helpers); it must
// not touch what the jobs read or write.
void for_each_grain(Kelno& store, std::size_t n, const std::function<void(std::size_t)>& job,
                    const std::function<void()>* beside = nullptr);

// Runs job(0) … job(n - 1) as for_each_grain does, while the calling thread
// takes the finished jobs in turn: it calls `in_turn(begin, end)` for
// [0, step), [step, 2 step) … up to n, in that order, each once every job
// of its range is done, and runs jobs itself whenever the range it needs
// next is not. So serial work over the jobs' results (what must see the
// grains in order) runs beside the jobs of later grains. `step` is a
// multiple of 16; `in_turn` must not touch what unfinished jobs read or
// write. An exception from a job or from `in_turn` ends the turns and
// reaches the caller once no job is running any more (the first one); a
// job's ends them at its range (the ranges before it still get their
// turns), however far the helpers ran ahead of the turns.
void for_each_grain_in_turn(Kelno& store, std::size_t n, std::size_t step,
                            const std::function<void(std::size_t)>& job,
                            const std::function<void(std::size_t, std::size_t)>& in_turn);

// Whether for_each_grain runs `n` jobs on helper threads, `beside` then
// running while they do (otherwise before them all).
bool splits_grains(Kelno& store, std::size_t n);

// Runs `body` on the calling thread while a helper runs `aside`, work that
// must not hold `body` up (freeing what the body no longer needs, say);
// without a helper, `aside` runs after `body`. Returns when both are done;
// an exception from either (the body's first) reaches the caller then. The
// two must not touch the same data.
void run_aside(Kelno& store, const std::function<void()>& aside, const std::function<void()>& body);

}  // namespace kelno::store
