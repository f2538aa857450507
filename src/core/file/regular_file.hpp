#pragma once
// Reading a whole file that a caller names, safely against hostile paths.
//
// The file is opened non-blocking, so a FIFO with no writer (or a device)
// cannot stall the open, and is then checked, on the open descriptor, to be
// a regular file: a FIFO, a socket, a directory or a device such as
// /dev/zero is refused, whatever symbolic link led to it. Its size is read
// from the descriptor and refused above the caller's cap before a byte is
// read, and the buffer is allocated once at that size; an allocation the
// process cannot make is a refusal like any other, not an exception.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kelno::core {

// Why a read was refused: a sentence without the path ("not a regular
// file (a FIFO)", "4294967297 bytes, above the 4294967296-byte limit",
// the operating system's error text), for the caller to put behind the
// path it shows.
using FileRefusal = std::string;

// What a file of this mode is, for a refusal: "a FIFO", "a directory",
// "a character device", "a block device", "a socket", "a symbolic link" (a
// mode read without following links), else "not a plain file".
std::string file_kind(mode_t mode);

// Whether a symbolic link at the path itself is followed or refused ("not a
// regular file (a symbolic link)"); a file the engine itself writes is
// never reached through one.
enum class FinalLink { Follow, Refuse };

std::expected<std::string, FileRefusal> read_regular_file(const std::string& path, std::uint64_t cap,
                                                          FinalLink link = FinalLink::Follow);
std::expected<std::vector<std::uint8_t>, FileRefusal> read_regular_bytes(const std::string& path,
                                                                        std::uint64_t cap);

}  // namespace kelno::core
