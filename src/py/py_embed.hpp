#pragma once
// The embedder over a host's Python callable, and the reranker placeholder
// that never reranks.
//
// PyEmbed is called by the store on whichever thread runs the store
// operation, while that thread holds the store mutex; it takes the
// interpreter lock for the call. That is deadlock-free only because no
// thread ever waits for the store mutex while holding the interpreter lock.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/kelno_handle.hpp"
#include "py/python.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/rerank_backend.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::py {

// The callable's answer as 32-bit floats, or the printed form ("TypeName:
// text") of the Python error that refused it. Needs the interpreter lock.
std::expected<store::Vector, std::string> vector_from_python(PyObject* object);

class PyEmbed final : public store::EmbedBackend {
 public:
  // Takes a reference of its own to `callable`; `slot` is the handle's view
  // of it for the collector. Needs the interpreter lock.
  PyEmbed(PyObject* callable, std::string model, std::size_t dim, std::shared_ptr<EmbedSlot> slot);
  // Takes the interpreter lock to drop the callable.
  ~PyEmbed() override;

  std::size_t dim() const override { return dim_; }
  core::Result<store::Vector> embed(std::string_view text) override;
  std::string model() const override { return model_; }
  // A query and a document are embedded alike.
  core::Result<store::Vector> embed_as(std::string_view text, bool as_query) override;
  // One Python call per text, in order; stops at the first failure.
  core::Result<std::vector<store::Vector>> embed_batch(std::span<const std::string> texts,
                                                       bool as_query) override;

  PyObject* callable() const { return callable_; }

 private:
  PyObject* callable_;
  std::string model_;
  std::size_t dim_;
  std::shared_ptr<EmbedSlot> slot_;
};

// Installs `backend` as the store's embedder on behalf of the host: checks
// admin on "*", swaps it in under the store mutex, points the collector's
// slot at whatever Python callable the store now holds, and records the
// store's warning. Runs with the interpreter lock released.
core::Result<void> install_embedder(const cal::KelnoFacade& facade, const std::shared_ptr<EmbedSlot>& slot,
                                    std::shared_ptr<store::EmbedBackend> backend);

class NoRerank final : public store::RerankBackend {
 public:
  // Always VAL-E001 "no reranker installed": the recall keeps fusion order.
  core::Result<std::vector<float>> rerank(std::string_view query,
                                          std::span<const std::string> candidates) override;
  std::string model() const override { return "none"; }
};

}  // namespace kelno::py
