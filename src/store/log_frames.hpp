#pragma once
// What a memory's write-ahead log holds, read from its bytes, and what the
// database engine applied of it. The engine's recovery of a log ends at the
// first frame whose checksum fails (or, sealed, whose page does not
// authenticate) and keeps only the commits before it, without a word: a
// damaged frame early in the log would make a memory of every commit since
// the last fold look older than it is, or, when the file itself holds no
// memory yet, look new; the engine's first write then starts the log over
// and the commits are gone. The open compares the two and refuses instead.
//
// Frame headers (page number, commit mark, salts) are stored in the clear in
// a sealed log too, so what the log holds is read without the page key;
// only whether frames past the engine's index hold (`frames_hold_after`)
// needs the pages, and a sealed log's are read through the cipher.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {

struct LogFrames {
  std::int64_t bytes = 0;
  std::uint32_t page_size = 0;
  // Frames the file holds whole.
  std::int64_t frames = 0;
  // Whether the header's magic, version, page size and checksum hold; the
  // engine applies nothing of a log whose header fails.
  bool header_valid = false;
  // The salts of the log's current generation: the header's, or the first
  // frame's when the header fails. A log that starts over takes new salts,
  // so frames left from before carry others and are not the log's.
  std::array<std::uint8_t, 8> salts{};
  // The places (1-based) of the current generation's frames that end a
  // commit, in order.
  std::vector<std::int64_t> commit_places;
  // The header's running checksum, which the first frame's continues, and
  // whether its words are read big-endian.
  std::array<std::uint32_t, 2> header_checksum{};
  bool big_endian_checksums = false;

  // The commits past the first `applied` frames.
  std::int64_t commits_after(std::int64_t applied) const;
};

// The log at `log_path`; none when there is none, it is not a regular file,
// or it holds no whole frame.
std::optional<LogFrames> read_log_frames(const std::string& log_path);

// The head of the engine's log index: its two copies of the index header.
using LogIndexHead = std::array<std::uint8_t, 96>;

// How many frames of `log` the engine applied, as the head of its log index
// records after a recovery; none when the head is not one, or is being
// written (nothing can be judged then). An index of another generation's
// salts applied none of this one, but for the empty index the engine
// writes when it starts the log over, which it does only once the file
// holds the whole log: all of it is applied then.
std::optional<std::int64_t> frames_applied(const LogIndexHead& index, const LogFrames& log);

// Reads frame `place` (1-based) of the log whole into `out` (its 24-byte
// header and its page) as the engine's recovery reads it: the header's
// running checksum as the engine computed it and the page in the clear.
// False when it cannot be read.
using ReadFrame = std::function<bool(std::int64_t place, std::uint8_t* out)>;

// The frames of a plain log as they lie in the file at `log_path`.
ReadFrame stored_frames(const std::string& log_path, const LogFrames& log);

// Whether `index` (which `frames_applied` judged) is of the log's own
// generation and every frame of the log past the last one it counts, up to
// the log's last commit, holds (its salts, its page number and its running
// checksum), so that the engine's recovery would apply them all: the engine
// stopped short of them only because it did not recover the log at this
// open. Its index was then kept by a process that has the memory open, as a
// writer killed mid-commit left it: the commit past it had not returned,
// and the engine writes over it. The checksums are of the pages in the
// clear: `read` gives a sealed log's frames opened with the page key (a
// page that does not authenticate reads as no frame, which fails).
bool frames_hold_after(const LogFrames& log, const LogIndexHead& index, const ReadFrame& read);

// STO-E001 naming the log when its current generation holds commits past the
// `applied` frames the engine keeps; `holds_memory` says whether the file
// is a memory without them. Success otherwise.
core::Result<void> refuse_unapplied_commits(const std::string& file, const LogFrames& log, std::int64_t applied,
                                            bool holds_memory);

// Before the engine opens `file`: a log with commits beside no file, or an
// empty one, is refused (the engine deletes the log of an empty database).
core::Result<void> refuse_log_without_file(const std::string& file);

}  // namespace kelno::store
