#pragma once
// A batch whose items are read from the caller's text on a thread of their
// own while the write takes the grains already built, so that the write's
// first reads go to the server before the whole text is read.
//
// What is refused, and which refusal is reported, is what checking the
// whole batch first gives: the reader's own refusal (its text, an item's
// shape) over anyone's, then the first item outside the caller's rights,
// then, in item order, the first item ingress or the builder refuses. An
// item whose namespace has ingress on may teach ingress something, so its
// ingress waits until the whole text is read and every item is within the
// caller's rights; an item without it is built on the helpers as soon as
// it is read. After an item is refused, ingress still runs on the first
// item with ingress on (and only that one), as checking the batch whole
// runs every item's ingress up to that one before any is built.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "store/write/grain_source.hpp"

namespace kelno::cal {

// The namespace an item is written to, and whether the fields must have it
// stamped in (it came from the session namespace).
struct ItemTarget {
  std::string ns;
  bool stamp = false;
};

struct ReadBatchChecks {
  // The item's target, refused when the caller may not write there. Runs
  // on the reader's thread: it must read nothing that thread shares.
  std::function<core::Result<ItemTarget>(const core::Json& fields)> target;
  // The fields to build from when ingress changes them (none: as given).
  // Runs on the writing thread, which holds the store.
  std::function<core::Result<std::optional<core::Json>>(store::Kelno& store, const core::Json& fields,
                                                        const ItemTarget& target)>
      ingress;
};

class ReadBatch final : public store::GrainSource {
 public:
  // `reader` must outlive this. With `beside` it starts reading at once on
  // a thread of its own; otherwise it reads a handful whenever the write
  // has taken every grain read so far (for a text too short to be worth a
  // thread).
  ReadBatch(BatchReader& reader, ReadBatchChecks checks, bool beside);
  // Stops the reader (after the read under way) and waits for it.
  ~ReadBatch() override;

  core::Result<bool> next(store::Kelno& store, std::vector<const core::AddableDyn*>& out) override;
  // From the next handful on, the reader's thread builds each item as it
  // reads it, as if its namespace had no ingress; the writing thread keeps
  // the grain where that holds and builds it again where not.
  void taken_as_they_come() override;

  // Frees what the items were read into (not the grains); for once every
  // grain has been taken.
  void release_items();

  // Waits until the reader is done: its refusal, or the first item out of
  // the caller's rights.
  core::Result<void> reader_outcome();

 private:
  struct Chunk {
    std::vector<BatchItem> items;
    std::vector<ItemTarget> targets;
    std::vector<std::unique_ptr<core::Grain>> built;
    // Each item's build outcome, when the reader built them.
    std::vector<core::Result<std::monostate>> prebuilt;
  };

  void read_all();
  // Reads until a handful waits or reading is over, on this thread.
  void read_here();
  // One handful read and, if every item is within the caller's rights,
  // queued; false once reading is over.
  bool read_handful();
  void reading_ended(std::exception_ptr threw);
  // The next chunk the reader has checked, or null once it is done.
  std::unique_ptr<Chunk> take_chunk();
  core::Result<void> build_chunk(store::Kelno& store, Chunk& chunk);
  // Item `k` of `chunk` once its namespace has ingress on (or asking
  // failed): ingress after the whole text is checked, then, unless an
  // earlier item was refused, built here.
  core::Result<void> build_after_ingress(store::Kelno& store, Chunk& chunk, std::size_t k);
  // After a refusal: runs ingress on the first item with it on, if any is
  // left, as a batch checked whole would have.
  core::Result<void> finish_ingress(store::Kelno& store, Chunk& chunk, std::size_t from);

  BatchReader& reader_;
  ReadBatchChecks checks_;
  const bool beside_;
  std::atomic<bool> build_while_reading_{false};

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Chunk>> waiting_;
  bool reader_done_ = false;
  bool stopping_ = false;
  std::optional<core::KelnoError> reader_refusal_;
  std::exception_ptr reader_threw_;

  // The reading side's own, published by reading_ended.
  std::optional<core::KelnoError> refusal_;
  std::optional<core::KelnoError> out_of_rights_;
  // Read here: whether reading is over.
  bool reading_over_ = false;

  // The writing thread's own.
  std::vector<std::unique_ptr<Chunk>> taken_;
  // Every item from the first touched by ingress on goes one at a time.
  bool one_at_a_time_ = false;
  // The first item refused, in item order.
  std::optional<core::KelnoError> refused_;
  // Whether ingress has run on the first item with it on: after a
  // refusal no other item's runs.
  bool ingress_finished_ = false;

  std::thread thread_;
};

}  // namespace kelno::cal
