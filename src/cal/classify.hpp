#pragma once
// Judgements about parsed statements used outside the grammar: the
// statement class the loop adapter vets proposals by, the read-only check of
// saved-query bodies, and the destructive words CAL keeps out of its grammar.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "cal/ast/statement.hpp"
#include "cal/cal_error.hpp"

namespace kelno::cal {

enum class StatementClass : std::uint8_t { Read = 0, Write = 1, Admin = 2, Destructive = 3 };

// The class of a kind alone, without looking at nested statements.
StatementClass kind_class(StatementKind kind);

// The highest class of the statement and of every statement nested in it
// (set-operation operands, EXPLAIN, COALESCE branches, ASSEMBLE sources,
// BATCH entries), so a write cannot hide inside a read.
StatementClass classify(const CalStatement& statement);

// Refuses RUN (CAL-E057) and every write or administrative statement
// (CAL-E058) anywhere in the statement, nested ones included; `span` is
// attached unchanged to the error.
std::expected<void, CalError> check_read_only_statement(const CalStatement& statement,
                                                        std::optional<Span> span);

// One of the 25 destructive words, compared after ASCII upper-casing.
bool is_destructive_keyword(std::string_view word);

}  // namespace kelno::cal
