#pragma once
// Whether a URL names this machine by its text alone: the names localhost
// and *.localhost, 127.0.0.0/8 in any IPv4 spelling, ::1 and ::ffff:127.x.
// Used to decide where a secret may travel over plain http: a token or key
// goes only over https, or to a loopback listener where it never crosses a
// network.
#include <string_view>

namespace kelno::run::egress {

// The URL's host is a loopback name or address literal. False for a URL
// that cannot be split.
bool is_loopback_destination(std::string_view url);

// The URL is https, or plain http to a loopback destination: a secret sent
// to it does not travel in clear over a network.
bool secret_may_travel_to(std::string_view url);

}  // namespace kelno::run::egress
