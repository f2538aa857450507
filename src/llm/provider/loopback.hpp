#pragma once
// Whether a URL's host is this machine, read from the text alone (no name
// resolution): localhost and *.localhost, 127.0.0.0/8, ::1.
#include <string_view>

namespace kelno::llm::provider {

bool is_loopback_url(std::string_view url);

}  // namespace kelno::llm::provider
