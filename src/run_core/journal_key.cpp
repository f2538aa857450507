/*
 * Hashes the fields of a journal key into its stable id, and converts the key to JSON and back,
 * reading through one field table.
 */
#include "run_core/journal_key.hpp"

#include <array>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

using record::field;
using record::Field;

// Shifting gives the same bytes whatever the host's byte order: 258 becomes 00 00 01 02.
void append_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

constexpr std::array<Field<JournalKey>, 6> kJournalKeyFields{
    field<&JournalKey::run_id, record::read_string>("run_id"),
    field<&JournalKey::task_path, record::read_string>("task_path"),
    field<&JournalKey::node, record::read_string>("node"),
    field<&JournalKey::attempt, record::read_u32>("attempt"),
    field<&JournalKey::effect_seq, record::read_u32>("effect_seq"),
    field<&JournalKey::kind, read_effect_kind>("kind"),
};

}  // namespace

std::string JournalKey::tool_call_id() const {
  constexpr char kSep = 0x1F;
  std::string bytes = "kelno-run:v1";
  // The 20 covers what follows besides the texts: six separators, two four-byte numbers and at
  // most four letters of kind, 18 bytes in all.
  bytes.reserve(bytes.size() + run_id.size() + task_path.size() + node.size() + 20);
  bytes += kSep;
  bytes += run_id;
  bytes += kSep;
  bytes += task_path;
  bytes += kSep;
  bytes += node;
  bytes += kSep;
  // A number's bytes can equal the separator, as 31 gives 00 00 00 1F, but the fixed width of four
  // still shows where it ends.
  append_be32(bytes, attempt);
  bytes += kSep;
  append_be32(bytes, effect_seq);
  bytes += kSep;
  // These literals are part of the hashed bytes; effect_kind_name returns "Tool" and "Llm", which
  // would change every id.
  bytes += kind == EffectKind::Tool ? "tool" : "llm";
  const core::Sha256Digest digest = core::sha256(bytes);
  return core::lower_hex(std::span<const std::uint8_t>(digest));
}

core::Json journal_key_to_json(const JournalKey& key) {
  return core::Json{{"attempt", key.attempt},         {"effect_seq", key.effect_seq},
                    {"kind", std::string(effect_kind_name(key.kind))}, {"node", key.node},
                    {"run_id", key.run_id},           {"task_path", key.task_path}};
}

core::JsonResult<JournalKey> read_journal_key(const core::BufferedJson& value) {
  return record::read_struct(value, "JournalKey", kJournalKeyFields);
}

}  // namespace kelno::run_core
