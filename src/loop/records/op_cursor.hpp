#pragma once
// A place in a memory's op log: an entry's sequence number and the address
// it concerns. The op log's sequence follows commit order (each writer takes
// its numbers under a lock held to its commit), so whatever commits after a
// cursor was read carries a higher number, whatever time its grain names.
#include <cstdint>
#include <string>

namespace kelno::loop {

struct OpCursor {
  std::int64_t op_seq = 0;
  std::string hash;  // 64 lowercase hex
  friend bool operator==(const OpCursor&, const OpCursor&) = default;
};

}  // namespace kelno::loop
