#pragma once
// Shared by the C++ benchmarks: environment settings, the shared corpus and
// percentiles.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "source_dir.hpp"

namespace kelno::bench {

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The shared corpus lies beside the repository, never at a fixed path;
// CORPUS names another file (plain or gzip-compressed).
inline std::string corpus_path() {
  return env_or("CORPUS", std::string(KELNO_SOURCE_DIR) + "/../shared/bench/corpus-100k.txt.gz");
}

// Fifteen words from a 20,000-word vocabulary, skewed towards the front as
// in prose; `x` is the generator's state, advanced by the call.
inline std::string skewed_sentence(std::uint64_t& x) {
  std::string text;
  for (int w = 0; w < 15; ++w) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double u = static_cast<double>(x % 1000003) / 1000003.0;
    text += (w > 0 ? " w" : "w") + std::to_string(static_cast<std::size_t>(u * u * u * 20000));
  }
  return text;
}

// The first `max` non-blank lines of the corpus; none when it is missing.
inline std::vector<std::string> read_corpus(std::size_t max) {
  std::vector<std::string> out;
  gzFile in = gzopen(corpus_path().c_str(), "rb");
  if (in == nullptr) return out;
  std::string line;
  char chunk[4096];
  while (out.size() < max && gzgets(in, chunk, sizeof chunk) != nullptr) {
    line += chunk;
    if (line.back() != '\n') continue;
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty() && out.size() < max) out.push_back(std::move(line));
  gzclose(in);
  return out;
}

inline double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const double k = (static_cast<double>(xs.size()) - 1) * p / 100.0;
  const auto f = static_cast<std::size_t>(k);
  const std::size_t c = std::min(f + 1, xs.size() - 1);
  return xs[f] + (xs[c] - xs[f]) * (k - static_cast<double>(f));
}

}  // namespace kelno::bench
