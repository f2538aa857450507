#pragma once
// The two value-tree types are instantiated once, in json_tree.cpp and
// json_ordered_tree.cpp; every other unit only declares them. Without this
// each unit compiled and optimised its own copy of every member it used (the
// tree's destructor, copy and list constructors, lookups): the same code in
// over a hundred objects, folded into one at link time. Members are still
// inlined where the optimiser chooses; only the out-of-line copies are
// shared. Member templates (the converting constructors, get<T>, value())
// are not covered by a class instantiation and stay with their callers.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
