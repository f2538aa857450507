#pragma once
// Installation of the host's embedding and rerank backends on a handle. The
// embedder is reconciled with the memory's declared embedding provenance
// (meta rows embedding_model and embedding_dim), which the first
// installation on a read-write memory stamps.
#include <memory>
#include <optional>
#include <string>

namespace kelno::store {

class Kelno;
class EmbedBackend;
class RerankBackend;

// Never fails. The warning the installation raised, if any, joins the
// handle's open-warnings list and is returned as well: a refused installation (read-only memory
// without provenance, or vector storage that cannot be prepared) leaves the
// previous embedder in place; a width or model mismatch warns but installs.
std::optional<std::string> set_embedder(Kelno& store, std::shared_ptr<EmbedBackend> backend);

// Replaces the installed reranker (null removes it).
void set_reranker(Kelno& store, std::shared_ptr<RerankBackend> backend);

}  // namespace kelno::store
