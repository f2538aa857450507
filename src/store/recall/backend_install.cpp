#include "store/recall/backend_install.hpp"

#include "store/db.hpp"
#include "store/kelno.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/rerank_backend.hpp"

namespace kelno::store {

namespace {
std::string disabled(const std::string& model, std::size_t dim, const core::KelnoError& err) {
  return "vector recall disabled — embedder " + model + "@" + std::to_string(dim) +
         " not installed: " + err.to_string();
}
}  // namespace

namespace {

// Vectors of two widths never compare: an embedder of another width than
// the memory declares would make every later write store a vector that no
// query of either width can rank.
core::KelnoError other_width(const DeclaredEmbedding& declared, const std::string& model, std::size_t dim) {
  return core::KelnoError::validation("embedder " + model + "@" + std::to_string(dim) + " gives vectors of width " +
                                      std::to_string(dim) + ", but this memory's vectors are " + declared.model +
                                      "@" + std::to_string(declared.dim) + " — install an embedder of width " +
                                      std::to_string(declared.dim) + ", or use a new memory");
}

Result<std::optional<std::string>> install(Kelno& store, std::shared_ptr<EmbedBackend> backend) {
  const std::string model = backend->model();
  const std::size_t dim = backend->dim();
  auto& declared = store.declared_embedding();
  if (declared && declared->dim != dim) return std::unexpected(other_width(*declared, model, dim));
  if (store.read_only() && !declared) {
    return disabled(model, dim,
                    core::KelnoError::read_only("this memory has no declared embedding provenance yet, and a "
                                                "read-only handle cannot create the vector column"));
  }
  std::optional<std::string> warning;
  if (!store.read_only()) {
    if (dim > UINT32_MAX) {
      return disabled(model, dim, core::KelnoError::validation("embedding width out of range"));
    }
    if (auto ok = store.db().ensure_embeddings(static_cast<std::uint32_t>(dim)); !ok) {
      // A vector column of another width is the same refusal as a declared
      // one; a server that cannot hold vectors at all only disables them.
      if (ok.error().kind() == core::ErrorKind::Validation) return std::unexpected(ok.error());
      return disabled(model, dim, ok.error());
    }
  }
  if (!declared) {
    // The model and the width are one declaration: an open reads it only
    // whole, so both rows commit together, and an embedder whose
    // declaration was not stored is not installed (its vectors would be
    // guarded by no width).
    KELNO_TRY_VOID(with_txn(store.db(), [&](Db&) -> Result<void> {
      KELNO_TRY_VOID(store.meta_put("embedding_model", model));
      KELNO_TRY_VOID(store.meta_put("embedding_dim", std::to_string(dim)));
      return {};
    }));
    declared = DeclaredEmbedding{model, dim};
  } else if (declared->model != model && declared->model != "unspecified" && model != "unspecified") {
    warning = "embedding model differs: file declares " + declared->model + ", injected " + model +
              " (same dim " + std::to_string(dim) + ")";
  }
  store.embedder() = std::move(backend);
  return warning;
}

}  // namespace

Result<std::optional<std::string>> set_embedder(Kelno& store, std::shared_ptr<EmbedBackend> backend) {
  KELNO_TRY(auto warning, install(store, std::move(backend)));
  if (warning) store.add_open_warning(*warning);
  return warning;
}

void set_reranker(Kelno& store, std::shared_ptr<RerankBackend> backend) { store.reranker() = std::move(backend); }

}  // namespace kelno::store
