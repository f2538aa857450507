/*
 * Turns a TriggerError into its code and its display text. The numeric value of the kind picks a
 * row of one constant table, which code() reads directly and to_string() uses as a template for
 * the two stored arguments. quote_text escapes the schedule text on that path and can also be
 * called on its own.
 */
#include "core/schedule/trigger_error.hpp"

#include <array>
#include <cstdio>

#include "core/text/unicode.hpp"

namespace kelno::core::schedule {
namespace {

struct Entry {
  std::string_view code;
  // `{}` marks the arguments, filled in order.
  std::string_view text;
};

// Indexed by the enum value with no lookup by code, so a new kind needs its row at the same
// position: ScheduleUnusable has value 5 and takes the sixth row, TRG-E006.
constexpr std::array<Entry, 12> kTable{{
    {"TRG-E001", "malformed trigger declaration: {}"},
    {"TRG-E002", "workflow {} does not resolve: {}"},
    {"TRG-E003",
     "trigger {} is due but no connector command is configured for '{}' — pass connector_cmd, "
     "or the poll would silently do nothing"},
    {"TRG-E004", "connector for trigger {} failed: {}"},
    {"TRG-E005",
     "claim on trigger {} was lost — its lease expired and another evaluator took over; this "
     "firing's release was refused"},
    {"TRG-E006", "schedule {} is unusable: {}"},
    {"TRG-E007", "unknown render target '{}'"},
    {"TRG-E008", "composite trigger {} references member '{}' which it does not declare"},
    {"TRG-E009",
     "connector for trigger {} tried to reach '{}', which is outside its declared "
     "allowed_outbound_hosts"},
    {"TRG-E010", "store: {}"},
    {"TRG-E011",
     "connector blob contract violated for trigger {}: {} — the poll was refused whole and the "
     "cursor left unmoved"},
    {"TRG-E012", "trigger {} cannot run its connector code: {}"},
}};

bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  // Separators and invisible format characters that would hide in a message.
  if (cp == 0x00AD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
      (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF)
    return false;
  return true;
}

}  // namespace

std::string_view TriggerError::code() const { return kTable[static_cast<std::size_t>(kind_)].code; }

std::string TriggerError::to_string() const {
  const Entry& e = kTable[static_cast<std::size_t>(kind_)];
  std::string out(e.code);
  out += ": ";
  const std::string* args[2] = {&first_, &second_};
  // Declared outside the branch because args keeps a pointer to it until the loop below ends.
  std::string quoted;
  if (kind_ == TriggerErrorKind::ScheduleUnusable) {
    quoted = quote_text(first_);
    args[0] = &quoted;
  }
  std::size_t next = 0;
  std::string_view text = e.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the template is scanned, so a `{}` inside an argument is printed as it stands. The
    // limit on next keeps the index within the two arguments.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next < 2) {
      out += *args[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(text, pos);
    // A replacement character really written in the text takes the three bytes EF BF BD and is
    // kept; any other way of getting U+FFFD means the bytes were ill-formed.
    bool bad = cp == 0xFFFD && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD");
    switch (cp) {
      // Each continue goes on with the while loop, as decode_utf8 has already moved pos past the
      // character.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (bad || !is_printable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(bad ? 0xFFFD : cp));
      out += buf;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace kelno::core::schedule
