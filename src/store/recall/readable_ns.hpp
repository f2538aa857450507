#pragma once
// Which namespaces a reader may read, asked of each version a chain walk
// reaches: a supersede may carry a chain across namespaces, and the walk
// must not show a reader a version it could not read on its own.
#include <functional>
#include <string_view>

namespace kelno::store {

using ReadableNs = std::function<bool(std::string_view ns)>;

}  // namespace kelno::store
