#pragma once
// Standard base64 (RFC 4648 alphabet, "+" and "/") to bytes. Lenient about
// padding: every "=" at the end is dropped, however many; a final group of
// one character gives no byte and leftover bits are dropped unchecked.
// Anything else outside the alphabet — inner whitespace, "=" before the end,
// the URL-safe "-" and "_", non-ASCII — gives no value.
#include <optional>
#include <string>
#include <string_view>

namespace kelno::core {

std::optional<std::string> b64_decode(std::string_view text);

}  // namespace kelno::core
