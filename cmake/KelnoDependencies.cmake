# System libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
find_library(CCTZ_LIBRARY cctz REQUIRED)
add_library(kelno_dep_cctz INTERFACE)
target_include_directories(kelno_dep_cctz SYSTEM INTERFACE ${CCTZ_INCLUDE_DIR})
target_link_libraries(kelno_dep_cctz INTERFACE ${CCTZ_LIBRARY})

# Compile options every target of ours shares. Library code compiles with the
# same flags in the module build and the test build, so ccache serves both.
add_library(kelno_options INTERFACE)
target_compile_options(kelno_options INTERFACE -Wall -Wextra)
# GCC 12 reports overlapping copies, out-of-range copy and read sizes and
# out-of-bounds offsets inside its own std::string code once it optimises
# (known false positives of that release's -Wrestrict, -Wstringop-overflow,
# -Wstringop-overread and -Warray-bounds, which turn up or not with the
# inlining choices, and so with the optimisation level and the order in which
# headers were read).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kelno_options INTERFACE -Wno-restrict -Wno-stringop-overflow
                                               -Wno-stringop-overread -Wno-array-bounds)
endif()
if(KELNO_SANITIZE)
  target_compile_options(kelno_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(kelno_options INTERFACE -fsanitize=address,undefined)
endif()
if(KELNO_TSAN)
  if(KELNO_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: build them in two trees")
  endif()
  target_compile_options(kelno_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kelno_options INTERFACE -fsanitize=thread)
endif()
if(KELNO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELNO_FUZZ needs clang (libFuzzer); scripts/fuzz configures it")
  endif()
  # Libraries carry the fuzzer's coverage hooks without its main(); only the
  # fuzz targets link libFuzzer itself.
  target_compile_options(kelno_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kelno_options INTERFACE -fsanitize=address,undefined)
endif()
