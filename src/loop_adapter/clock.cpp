#include "loop_adapter/clock.hpp"

#include <cstdlib>
#include <string_view>

#include "core/json/debug_quote.hpp"
#include "core/record/grain_writer.hpp"
#include "core/text/unicode.hpp"
#include "store/clock.hpp"

namespace kelno::loop_adapter {

std::expected<std::int64_t, std::string> now_ms() {
  const char* raw = std::getenv("KELNO_LOOP_NOW_MS");
  if (raw == nullptr) return core::now_epoch_ms();
  const std::string_view value(raw);
  // A value that is not text at all is treated like an unset one.
  if (!core::is_valid_utf8(value)) return core::now_epoch_ms();
  if (auto parsed = store::parse_epoch_ms(value)) return *parsed;
  return std::unexpected("KELNO_LOOP_NOW_MS is set but not epoch milliseconds: " + core::quote_debug(value));
}

}  // namespace kelno::loop_adapter
