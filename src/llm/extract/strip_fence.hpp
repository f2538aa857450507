#pragma once
// Models like to wrap a JSON reply in a Markdown code fence; this takes the
// fence off so the reply can be read as JSON.
#include <string_view>

namespace kelno::llm::extract {

// The text trimmed. When it opens with three backticks, the opening line
// (the backticks and any info string such as json) goes, and so does every
// run of three backticks at the end of the body; the body is trimmed again.
// An opening fence with no line feed after it leaves an empty body. Never
// fails.
std::string_view strip_fence(std::string_view text);

}  // namespace kelno::llm::extract
