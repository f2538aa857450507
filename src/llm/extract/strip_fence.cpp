/*
 * Reduces a model's reply to the text inside its Markdown fence by narrowing views, without
 * copying; the result points into the caller's buffer, which must outlive it.
 */
#include "llm/extract/strip_fence.hpp"

#include "core/text/trim.hpp"

namespace kelno::llm::extract {

std::string_view strip_fence(std::string_view text) {
  constexpr std::string_view kFence = "```";
  const std::string_view t = core::trim_white_space(text);
  if (!t.starts_with(kFence)) return t;
  const std::size_t line_end = t.find('\n', kFence.size());
  if (line_end == std::string_view::npos) return {};
  std::string_view body = core::trim_white_space(t.substr(line_end + 1));
  while (body.ends_with(kFence)) body.remove_suffix(kFence.size());
  return core::trim_white_space(body);
}

}  // namespace kelno::llm::extract
