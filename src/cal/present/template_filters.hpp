#pragma once
// The seventeen template filters. No filter fails on its input: a value of
// another kind passes through as its display text, a bad argument falls back
// to its default, a failed lookup gives empty text or Missing. Filters that
// search or parse see at most the first 64 KiB of the value's text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cal/cal_error.hpp"
#include "cal/present/template.hpp"
#include "cal/present/template_render.hpp"

namespace kelno::cal {

inline constexpr std::size_t kFilterInputCap = 65536;

std::expected<ResolvedValue, CalError> apply_filter(const ResolvedValue& value, const Filter& filter,
                                                    const TemplateContext& context);

// Calendar text of an epoch second in UTC: %Y %m %d %H %M %S.
std::string format_epoch(std::int64_t secs, std::string_view format);

namespace templates {
// The age text of grain.relative_time: "5m ago", "yesterday", "3w ago", ...
// A t above 100,000,000,000 is read as milliseconds.
std::string humanize_time(std::int64_t t, std::int64_t now_secs);
}  // namespace templates

}  // namespace kelno::cal
