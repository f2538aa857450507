#pragma once
// Rows for COPY FROM STDIN in the binary format, built by hand, and their
// sending: for the writes that know every row up front and want the
// server's cheapest way in.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store::pg {

// The whole COPY data: its header, rows of fields, then (finish) its
// trailer. A field holds the same bytes as a binary parameter of its type.
class CopyRows {
 public:
  CopyRows();
  // Room for `bytes` more bytes of rows, for a caller that knows their size.
  void reserve(std::size_t bytes) { data_.reserve(data_.size() + bytes); }
  void row(std::uint16_t fields);
  void add_null();
  // An int8 field.
  void add(std::int64_t v);
  void add(std::optional<std::int64_t> v) { v ? add(*v) : add_null(); }
  // A bytea field, or a text field's UTF-8 bytes.
  void add(std::span<const std::uint8_t> bytes);
  void add(std::string_view text);
  void add(const std::optional<std::string>& text) { text ? add(std::string_view(*text)) : add_null(); }
  // The data with its trailer; no rows may follow.
  const std::string& finish();

 private:
  std::string data_;
};

// Runs `command` (a COPY … FROM STDIN) with `data` as its rows; the
// server's verdict. A COPY that fails stores none of its rows.
core::Result<void> copy_in(PGconn* c, const std::string& command, const std::string& data);

}  // namespace kelno::store::pg
