#pragma once
// What changed from one checkpoint's scheduler state to the next, so that a
// checkpoint can store the change instead of the whole state. A patch is a
// JSON object of one of three forms:
//
//   {"=": V}                                   the value becomes V
//   {"{}": {"key": patch, ...}, "-": ["key"]}  an object: its members that
//                                              changed or were added, and
//                                              those removed ("-" left out
//                                              when none are)
//   {"[]": {"3": patch, ...}, "n": N}          an array: its length becomes
//                                              N, and the entries at the
//                                              given indexes change (those
//                                              past the old length come as
//                                              "=")
//
// Values compare exactly as they are written: 1 and 1.0 differ, and so do
// 0.0 and -0.0, so a state rebuilt from its patches writes the bytes the
// state wrote. An integer read back from text and the same integer built in
// memory may differ in signedness only; they write alike and count as equal.
#include "core/json/json_value.hpp"

namespace kelno::run_core {

// Whether `a` and `b` write the same text.
bool same_json(const core::Json& a, const core::Json& b);

// The patch turning `from` into `to`; for two equal values, an object edit
// that changes nothing when both are objects.
core::Json state_patch(const core::Json& from, const core::Json& to);

// Applies `patch` to `target` in place. False when the patch is not one of
// the forms above or does not fit the value (an edit of an object that is
// not one, an index past the new length); `target` is then unspecified.
bool apply_state_patch(core::Json& target, const core::Json& patch);

}  // namespace kelno::run_core
