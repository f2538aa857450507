#pragma once
// The embedding backend a memory handle may hold. Hosts install one at run
// time (a command, a Python callable, ...); it is configuration of the
// process, never stored in the memory. Every vector one backend produces has
// the same width, and every failure is a KelnoError.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {

using Vector = std::vector<float>;

class EmbedBackend {
 public:
  EmbedBackend() = default;
  EmbedBackend(const EmbedBackend&) = delete;
  EmbedBackend& operator=(const EmbedBackend&) = delete;
  virtual ~EmbedBackend() = default;

  // Width of every vector this backend produces; read at installation and
  // to check each vector written at add time.
  virtual std::size_t dim() const = 0;
  // One text in the document role.
  virtual core::Result<Vector> embed(std::string_view text) = 0;
  // Model name, recorded as the memory's embedding provenance.
  virtual std::string model() const = 0;
  // One text; `as_query` tells a search query from a document.
  virtual core::Result<Vector> embed_as(std::string_view text, bool as_query) = 0;
  // One vector per text in input order, or the first failure.
  virtual core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts,
                                                        bool as_query) = 0;
};

}  // namespace kelno::store
