#pragma once
// Installation of the host's embedding and rerank backends on a handle. The
// embedder is reconciled with the memory's declared embedding provenance
// (meta rows embedding_model and embedding_dim), which the first
// installation on a read-write memory stamps.
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;
class EmbedBackend;
class RerankBackend;

// VAL-E001 for an embedder of another width than the memory's declared
// embedding (or its PostgreSQL vector column): nothing changes. Otherwise
// the warning the installation raised, if any, joins the handle's
// open-warnings list and is returned as well: an installation the memory
// cannot take (read-only without provenance, vector storage that cannot be
// prepared) leaves the previous embedder in place; a model name that
// differs at the same width warns but installs.
core::Result<std::optional<std::string>> set_embedder(Kelno& store, std::shared_ptr<EmbedBackend> backend);

// Replaces the installed reranker (null removes it).
void set_reranker(Kelno& store, std::shared_ptr<RerankBackend> backend);

}  // namespace kelno::store
