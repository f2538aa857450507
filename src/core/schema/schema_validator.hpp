#pragma once
// The JSON-schema subset that tool schemas may use. `validate` reports the
// first place where a schema leaves the subset, with a coded message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace kelno::core {

enum class SchemaSubsetErrorKind : std::uint8_t {
  RootNotObject,       // MEM-E101
  UnsupportedKeyword,  // MEM-E102, the key
  UnsupportedFormat,   // MEM-E102, the format value
  ContainsPii,         // MEM-E104, a category (raised by no check here)
  DepthExceeded,       // MEM-E105, the depth reached
  PatternInvalid,      // MEM-E106, the engine's error text
};

struct SchemaSubsetError {
  SchemaSubsetErrorKind kind;
  std::string detail;  // key, format value, category or engine text
  std::size_t depth = 0;
  std::size_t limit = 0;

  std::string to_string() const;
  friend bool operator==(const SchemaSubsetError&, const SchemaSubsetError&) = default;
};

class SchemaValidator {
 public:
  SchemaValidator(std::span<const std::string_view> keywords,
                  std::span<const std::string_view> formats, std::size_t max_depth,
                  std::int64_t pattern_size_limit)
      : keywords_(keywords),
        formats_(formats),
        max_depth_(max_depth),
        pattern_size_limit_(pattern_size_limit) {}

  // The 24 keywords, 6 formats, depth 16 and the 10 MiB pattern limit.
  static const SchemaValidator& standard();

  std::optional<SchemaSubsetError> validate(const nlohmann::json& schema) const;
  std::optional<SchemaSubsetError> visit(const nlohmann::json& schema, std::size_t depth) const;

 private:
  std::span<const std::string_view> keywords_;
  std::span<const std::string_view> formats_;
  std::size_t max_depth_;
  std::int64_t pattern_size_limit_;
};

// Compiles a caller-written pattern for a linear-time matcher with a memory
// cap; on failure the text says why ("Compiled regex exceeds size limit of
// N bytes." when the cap is what failed).
std::optional<std::string> schema_pattern_error(std::string_view pattern, std::int64_t size_limit);

inline constexpr std::int64_t kSchemaPatternSizeLimit = 10485760;
inline constexpr std::size_t kSchemaMaxDepth = 16;

// One to 64 of [a-zA-Z0-9_.-], anchored at both ends of the whole text.
inline constexpr std::string_view kToolNamePattern = "^[a-zA-Z0-9_.-]{1,64}$";
// Compiled once per process; shared read-only.
const re2::RE2& tool_name_re();

}  // namespace kelno::core
