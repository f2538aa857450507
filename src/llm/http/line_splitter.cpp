/*
 * Cuts a byte stream that arrives in arbitrary pieces into lines and hands them to a callback.
 * feed keeps an unfinished line in partial_ until its line feed comes, and finish delivers what is
 * left at the end. Both go through emit, where a callback returning false becomes Stop.
 */
#include "core/text/unicode.hpp"
#include "llm/http/transport.hpp"

namespace kelno::llm::http {

LineSplitter::Step LineSplitter::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Checked on the joined line, since a chunk boundary may split a multi-byte character.
  if (!core::is_valid_utf8(line)) {
    error_ = "stream line is not valid UTF-8";
    return Step::Bad;
  }
  return on_line_(line) ? Step::More : Step::Stop;
}

LineSplitter::Step LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + bytes.size() > max_line_) {
        error_ = "stream line longer than " + std::to_string(max_line_) + " bytes";
        return Step::Bad;
      }
      partial_.append(bytes);
      return Step::More;
    }
    Step step;
    if (partial_.empty()) {
      step = emit(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      step = emit(line);
    }
    if (step != Step::More) return step;
    bytes.remove_prefix(nl + 1);
  }
  return Step::More;
}

LineSplitter::Step LineSplitter::finish() {
  if (partial_.empty()) return Step::More;
  std::string line = std::move(partial_);
  partial_.clear();
  return emit(line);
}

}  // namespace kelno::llm::http
