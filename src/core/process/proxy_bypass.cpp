/*
 * Edits a list of NAME=value entries so that loopback hosts bypass any configured proxy. When no
 * entry names a proxy the list is left alone; otherwise the existing bypass items and the loopback
 * hosts are merged into one list, stored under both spellings.
 */
#include "core/process/proxy_bypass.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelno::core::proc {
namespace {

constexpr std::array<std::string_view, 3> kLoopback{"127.0.0.1", "localhost", "::1"};
constexpr std::array<std::string_view, 2> kBypassNames{"NO_PROXY", "no_proxy"};

// An entry without '=' counts as all name, because find then returns npos.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string_view value_of(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// http_proxy, HTTPS_PROXY, ALL_PROXY, ftp_proxy, …: any name ending in
// "_proxy" in either case, except the bypass list itself.
bool names_a_proxy(std::string_view name) {
  constexpr std::string_view suffix = "_proxy";
  // Something must precede the suffix, so the bare name "_proxy" does not count.
  if (name.size() <= suffix.size()) return false;
  std::string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  return folded.ends_with(suffix) && folded != "no_proxy";
}

// Calls `fn` with each comma-separated item of `list`, trimmed of spaces.
template <typename Fn>
void for_each_item(std::string_view list, Fn fn) {
  // The list "a, b,," yields a and b; empty pieces are passed over, and an empty list makes no
  // call.
  while (true) {
    const auto comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) fn(piece);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Compares whole items exactly, and the first occurrence keeps its place.
void add_item(std::string& list, std::string_view item) {
  bool present = false;
  for_each_item(list, [&](std::string_view piece) { present = present || piece == item; });
  if (present) return;
  if (!list.empty()) list += ',';
  list += item;
}

}  // namespace

void bypass_proxies_for_loopback(std::vector<std::string>& vars) {
  if (std::none_of(vars.begin(), vars.end(), [](const std::string& v) { return names_a_proxy(name_of(v)); })) return;
  // One list for both spellings: clients differ in which one wins.
  std::string list;
  for (const std::string_view bypass : kBypassNames)
    for (const std::string& v : vars)
      if (name_of(v) == bypass) for_each_item(value_of(v), [&](std::string_view item) { add_item(list, item); });
  for (const std::string_view host : kLoopback) add_item(list, host);
  // Runs only after the old values were copied into `list`; erasing earlier would lose them.
  std::erase_if(vars, [](const std::string& v) {
    return std::find(kBypassNames.begin(), kBypassNames.end(), name_of(v)) != kBypassNames.end();
  });
  for (const std::string_view bypass : kBypassNames) vars.push_back(std::string(bypass) + "=" + list);
}

}  // namespace kelno::core::proc
