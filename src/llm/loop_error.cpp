/*
 * Builds the display text of an error from a fixed table of codes and phrases, picked by the
 * numeric value of the kind.
 */
#include "llm/loop_error.hpp"

#include <array>
#include <string_view>

namespace kelno::llm {
namespace {

struct ErrorText {
  std::string_view code;
  std::string_view phrase;
};

// The codes are not in numeric order: LOP-E040 comes after LOP-E051.
constexpr std::array<ErrorText, 16> kTable{{
    {"LOP-E001", "substrate call failed"},
    {"LOP-E002", "CAL not supported by substrate"},
    {"LOP-E010", "invalid target_ref"},
    {"LOP-E011", "invalid proposal"},
    {"LOP-E012", "invalid recommendation"},
    {"LOP-E020", "illegal lifecycle transition"},
    {"LOP-E021", "self-approval blocked"},
    {"LOP-E022", "scope denied"},
    {"LOP-E023", "destructive apply gated"},
    {"LOP-E030", "analyzer"},
    {"LOP-E031", "analyzer parameter invalid"},
    {"LOP-E032", "required capability missing"},
    {"LOP-E050", "LLM backend error"},
    {"LOP-E051", "decision backend error"},
    {"LOP-E040", "recommendation not found"},
    {"LOP-E099", "internal error"},
}};

}  // namespace

std::string LoopError::to_string() const {
  // The kind is a bare index with no bounds check, so enum and table must grow together and in the
  // same order: Llm is 12 and finds LOP-E050, NotFound is 14 and finds LOP-E040.
  const ErrorText& e = kTable[static_cast<std::size_t>(kind_)];
  std::string out(e.code);
  out += ' ';
  out += e.phrase;
  // Gives, for analyzer "a1" and detail "boom", "LOP-E030 analyzer a1 failed: boom".
  if (kind_ == LoopErrorKind::AnalyzerFailed) {
    out += ' ';
    out += analyzer_;
    out += " failed";
  }
  out += ": ";
  out += detail_;
  return out;
}

}  // namespace kelno::llm
