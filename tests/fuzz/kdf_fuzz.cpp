// The passphrase key file's line. A line the reader takes holds six words:
// "v1", "argon2id", the salt as 32 hex digits and three decimal costs within
// the line's bounds, and may close with a seventh, "log-bound"; a second,
// plain reading of the
// words gives the same parameters, and the written form reads back to them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/kdf.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> decimal(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  const auto text = fuzz::as_text(data, size);
  const auto params = store::parse_kdf_sidecar(text, "memory.db.kdf");
  if (!params) {
    FUZZ_CHECK(params.error().code() == "CRY-E001");
    return 0;
  }
  const auto w = words(text);
  FUZZ_CHECK((w.size() == 6 || (w.size() == 7 && w[6] == "log-bound")) && w[0] == "v1" && w[1] == "argon2id" &&
             w[2].size() == 32);
  FUZZ_CHECK(params->binds_log_frames == (w.size() == 7));
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(w[2][2 * i]);
    const int lo = hex_digit(w[2][2 * i + 1]);
    FUZZ_CHECK(hi >= 0 && lo >= 0 && params->salt[i] == hi * 16 + lo);
  }
  FUZZ_CHECK(decimal(w[3]) == params->memory_kib);
  FUZZ_CHECK(decimal(w[4]) == params->time_cost);
  FUZZ_CHECK(decimal(w[5]) == params->parallelism);
  // The line's own bounds; a memory cost under 8 KiB per lane passes them
  // and is refused when the key is derived.
  FUZZ_CHECK(params->parallelism >= 1 && params->parallelism <= 16);
  FUZZ_CHECK(params->time_cost >= 1 && params->time_cost <= 16);
  FUZZ_CHECK(params->memory_kib >= 8 && params->memory_kib <= 1048576);

  const std::string line = store::format_kdf_sidecar(*params);
  FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1);
  const auto again = store::parse_kdf_sidecar(line, "memory.db.kdf");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->salt == params->salt && again->memory_kib == params->memory_kib &&
             again->time_cost == params->time_cost && again->parallelism == params->parallelism &&
             again->binds_log_frames == params->binds_log_frames);
  FUZZ_CHECK(store::format_kdf_sidecar(*again) == line);
  return 0;
}
