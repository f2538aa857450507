#pragma once
// The JSON module in one include: value trees, the exact compact writer, the
// float layouts, the strict reader and the typed-extraction toolkit.
#include "core/json/buffered_json.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/float_format.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"
