/*
 * Turns the caller's batch into grains in handfuls that pass from a reading side to the writing
 * side. read_handful reads a chunk, checks its targets and queues it under mutex_; next takes
 * chunks off in order, builds what is not built yet and hands out pointers into them. With a
 * thread, read_all drives the reading; without one, take_chunk and reader_outcome call read_here
 * on the writing thread. A refusal met while building is held in refused_ until the reader's own
 * outcome is known.
 */
#include "cal/facade/read_batch.hpp"

#include <utility>
#include <variant>

#include "cal/builder/build_grain.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/write/batch_parallel.hpp"

namespace kelno::cal {
namespace {

using core::Result;

// Puts the grain built from an item at the item's place, so that items can
// be built on several threads at once.
class SlotSink {
 public:
  using Output = std::monostate;
  explicit SlotSink(std::unique_ptr<core::Grain>& slot) : slot_(&slot) {}

  template <class G>
  Result<Output> consume(const G& grain) && {
    *slot_ = std::make_unique<G>(grain);
    return Output{};
  }

 private:
  // Points into a vector of slots, so that vector must have its full size before a sink is made.
  std::unique_ptr<core::Grain>* slot_;
};

// Whether ingress may change the item (or asking failed): then it no
// longer goes with the items built as they are read.
bool touched(store::Kelno& store, const ItemTarget& target) {
  // A namespace to be stamped in changes the fields by itself, so the item takes the ingress path
  // whatever ingress_active would say.
  if (target.stamp) return true;
  auto active = store::ingress_active(store, target.ns);
  return !active || *active;
}

}  // namespace

ReadBatch::ReadBatch(BatchReader& reader, ReadBatchChecks checks, bool beside)
    : reader_(reader), checks_(std::move(checks)), beside_(beside) {
  // Without a thread, thread_ stays unjoinable, which is how the other methods know to read on the
  // calling thread.
  if (beside) thread_ = std::thread([this] { read_all(); });
}

// stopping_ is looked at only between handfuls. The join is needed because destroying a joinable
// std::thread ends the program.
ReadBatch::~ReadBatch() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
}

void ReadBatch::read_all() {
  // An exception leaving the thread's function would end the program, so it is kept for
  // reader_outcome to throw on the writing thread.
  std::exception_ptr threw;
  try {
    while (read_handful()) {
    }
  } catch (...) {
    threw = std::current_exception();
  }
  reading_ended(threw);
}

void ReadBatch::read_here() {
  while (!reading_over_) {
    reading_over_ = !read_handful();
    if (reading_over_) reading_ended(nullptr);
    const std::lock_guard lock(mutex_);
    if (!waiting_.empty()) return;
  }
}

bool ReadBatch::read_handful() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  auto chunk = std::make_unique<Chunk>();
  auto read = reader_.read(chunk->items);
  if (!read) {
    refusal_ = std::move(read).error();
    return false;
  }
  // Past an item out of the caller's rights the rest is only read, for a
  // refusal of the reader's own, which is reported over it.
  if (out_of_rights_) return *read;
  chunk->targets.reserve(chunk->items.size());
  for (const BatchItem& item : chunk->items) {
    auto target = checks_.target(item.fields);
    if (!target) {
      // The whole handful is dropped, its earlier items included, but reading goes on in case the
      // reader has a refusal of its own.
      out_of_rights_ = std::move(target).error();
      return *read;
    }
    chunk->targets.push_back(std::move(*target));
  }
  // An empty handful is not queued: next would return true for it without adding a grain.
  if (chunk->items.empty()) return *read;
  // Relaxed is enough, as the flag publishes no other data; the chunk itself is handed over under
  // mutex_.
  if (beside_ && build_while_reading_.load(std::memory_order_relaxed)) {
    chunk->built.resize(chunk->items.size());
    chunk->prebuilt.reserve(chunk->items.size());
    for (std::size_t k = 0; k < chunk->items.size(); ++k) {
      const BatchItem& item = chunk->items[k];
      chunk->prebuilt.push_back(build_grain_from_json(item.grain_type, item.fields, SlotSink{chunk->built[k]}));
    }
  }
  const std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(chunk));
  ready_.notify_one();
  return *read;
}

void ReadBatch::reading_ended(std::exception_ptr threw) {
  const std::lock_guard lock(mutex_);
  reader_refusal_ = refusal_ ? std::move(refusal_) : std::move(out_of_rights_);
  reader_threw_ = std::move(threw);
  reader_done_ = true;
  ready_.notify_all();
}

std::unique_ptr<ReadBatch::Chunk> ReadBatch::take_chunk() {
  if (!thread_.joinable()) read_here();
  std::unique_lock lock(mutex_);
  // Without a thread this does not block, since read_here returns with a chunk waiting or
  // reader_done_ set. Chunks queued before the end are still given out after it.
  ready_.wait(lock, [&] { return !waiting_.empty() || reader_done_; });
  if (waiting_.empty()) return nullptr;
  std::unique_ptr<Chunk> chunk = std::move(waiting_.front());
  waiting_.pop_front();
  return chunk;
}

Result<void> ReadBatch::reader_outcome() {
  if (!thread_.joinable()) {
    while (!reading_over_) read_here();
  }
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return reader_done_; });
  if (reader_threw_) std::rethrow_exception(reader_threw_);
  // Copied rather than moved, because the outcome is asked for again by later items and at the end
  // of the batch.
  if (reader_refusal_) return std::unexpected(*reader_refusal_);
  return {};
}

Result<bool> ReadBatch::next(store::Kelno& store, std::vector<const core::AddableDyn*>& out) {
  for (;;) {
    std::unique_ptr<Chunk> taken = take_chunk();
    if (!taken) {
      KELNO_TRY_VOID(reader_outcome());
      if (refused_) return std::unexpected(*refused_);
      return false;
    }
    Chunk& chunk = *taken;
    // Keeps the chunk alive, since the pointers given out refer to grains it owns. The chunk sits
    // on the heap, so growth of taken_ does not move it.
    taken_.push_back(std::move(taken));
    if (refused_) {
      if (!ingress_finished_) KELNO_TRY_VOID(finish_ingress(store, chunk, 0));
      continue;
    }
    KELNO_TRY_VOID(build_chunk(store, chunk));
    if (refused_) continue;
    for (const auto& grain : chunk.built) out.push_back(grain.get());
    return true;
  }
}

Result<void> ReadBatch::build_chunk(store::Kelno& store, Chunk& chunk) {
  const std::size_t n = chunk.items.size();
  chunk.built.resize(n);
  std::size_t k = 0;
  // k stops at the first touched item. With five items and item 3 touched, 0 to 2 are built
  // together or taken from prebuilt, and 3 and 4 go through build_after_ingress, which overwrites
  // any grain the reader built for them.
  if (!one_at_a_time_) {
    while (k < n && !touched(store, chunk.targets[k])) ++k;
    if (chunk.prebuilt.empty()) {
      // Each build reads only its own item.
      chunk.prebuilt.resize(k);
      store::for_each_grain(store, k, [&](std::size_t i) {
        chunk.prebuilt[i] = build_grain_from_json(chunk.items[i].grain_type, chunk.items[i].fields,
                                                  SlotSink{chunk.built[i]});
      });
    }
    // Builds may finish in any order; this scan picks the first refusal in item order.
    for (std::size_t i = 0; i < k; ++i) {
      if (!chunk.prebuilt[i]) {
        refused_ = std::move(chunk.prebuilt[i]).error();
        break;
      }
    }
    if (k == n) return {};
    one_at_a_time_ = true;
    if (refused_) return finish_ingress(store, chunk, k);
  }
  for (; k < n && !refused_; ++k) KELNO_TRY_VOID(build_after_ingress(store, chunk, k));
  return {};
}

Result<void> ReadBatch::build_after_ingress(store::Kelno& store, Chunk& chunk, std::size_t k) {
  KELNO_TRY_VOID(reader_outcome());
  const BatchItem& item = chunk.items[k];
  ingress_finished_ = true;
  auto transformed = checks_.ingress(store, item.fields, chunk.targets[k]);
  if (!transformed) {
    refused_ = std::move(transformed).error();
    return {};
  }
  const core::Json& fields = *transformed ? **transformed : item.fields;
  if (auto built = build_grain_from_json(item.grain_type, fields, SlotSink{chunk.built[k]}); !built) {
    refused_ = std::move(built).error();
  }
  return {};
}

Result<void> ReadBatch::finish_ingress(store::Kelno& store, Chunk& chunk, std::size_t from) {
  for (std::size_t k = from; k < chunk.items.size(); ++k) {
    if (!touched(store, chunk.targets[k])) continue;
    KELNO_TRY_VOID(reader_outcome());
    // Its outcome is not reported: the earlier refusal is.
    (void)checks_.ingress(store, chunk.items[k].fields, chunk.targets[k]);
    ingress_finished_ = true;
    return {};
  }
  return {};
}

void ReadBatch::taken_as_they_come() { build_while_reading_.store(true, std::memory_order_relaxed); }

void ReadBatch::release_items() {
  for (const std::unique_ptr<Chunk>& chunk : taken_) {
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<BatchItem>().swap(chunk->items);
    std::vector<ItemTarget>().swap(chunk->targets);
  }
}

}  // namespace kelno::cal
