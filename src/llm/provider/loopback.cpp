/*
 * Cuts the host out of a URL by text alone, then compares it with the loopback names and
 * addresses. A URL without "://" counts as not loopback.
 */
#include "llm/provider/loopback.hpp"

#include <string>

namespace kelno::llm::provider {
namespace {

bool dotted_127(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 1;
  std::size_t digits = 0;
  for (std::size_t i = 3; i < host.size(); ++i) {
    if (host[i] == '.') {
      if (i != 3 && digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (host[i] >= '0' && host[i] <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    return rest.substr(1, close - 1) == "::1";
  }
  std::string host(rest.substr(0, rest.find(':')));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A trailing dot marks a fully qualified name, so "localhost." matches too.
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return dotted_127(host);
}

}  // namespace kelno::llm::provider
