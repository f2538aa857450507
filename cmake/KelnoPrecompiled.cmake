# Precompiled headers. Nearly every unit includes much of the standard library
# and the JSON tree, and parsing them was about a third of a unit's compile
# time; they are parsed once per build instead. The sources still include what
# they use: a build with KELNO_PCH=OFF checks that they compile without it.
# <filesystem> stays out: it brings std::quoted, which argument-dependent
# lookup would then offer beside functions of ours of the same name. The
# JSON trees' instantiation declarations come with the JSON header, so that
# no unit compiles its own copy of the trees' members (json_instances.hpp).
option(KELNO_PCH "Precompile the standard library and JSON headers" ON)

set(KELNO_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <bit> <charconv> <chrono> <cmath> <compare>
  <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <exception>
  <expected> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <shared_mutex> <span> <string> <string_view> <system_error> <thread>
  <tuple> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp> ${PROJECT_SOURCE_DIR}/src/core/json/json_instances.hpp)
set(KELNO_TEST_PCH_HEADERS ${KELNO_PCH_HEADERS} <fstream> <sstream> <gtest/gtest.h>
  <gmock/gmock.h>)
set(KELNO_BENCH_PCH_HEADERS ${KELNO_PCH_HEADERS} <benchmark/benchmark.h>)

# One header set for every library and the module, compiled once. GCC takes a
# precompiled header only where the code-generation flags match, and the
# libraries and the module share theirs (position-independent code, the same
# warnings, sanitizers and optimisation).
if(KELNO_PCH)
  set(anchor ${PROJECT_BINARY_DIR}/pch/anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// The unit that carries the shared precompiled header.\n")
  endif()
  add_library(kelno_pch OBJECT ${anchor})
  # The core layer's libraries, so that the header is compiled with the flags
  # every layer has from them (RE2's -pthread defines _REENTRANT, and GCC
  # refuses a header compiled under other macros).
  target_link_libraries(kelno_pch PRIVATE kelno_options nlohmann_json::nlohmann_json
                        PkgConfig::LIBCRYPTO PkgConfig::ICU PkgConfig::PCRE2 PkgConfig::RE2
                        kelno_dep_cctz Threads::Threads)
  target_precompile_headers(kelno_pch PRIVATE ${KELNO_PCH_HEADERS})
endif()

function(kelno_use_pch target)
  if(KELNO_PCH)
    target_precompile_headers(${target} REUSE_FROM kelno_pch)
  endif()
endfunction()

# Executables are position-independent executables, not shared code, so they
# cannot take the libraries' header. The first test target compiles one with
# the test framework in it and the other tests reuse it; the benchmarks, which
# keep full optimisation and define other macros, have one of their own.
# kelno_use_exe_pch(<target> <first target> <headers>...)
function(kelno_use_exe_pch target first_target)
  if(NOT KELNO_PCH)
    return()
  endif()
  if(target STREQUAL first_target)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM ${first_target})
  endif()
endfunction()
