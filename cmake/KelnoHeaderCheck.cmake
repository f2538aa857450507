# Every header compiles alone: one unit per header under src/, holding only
# its include, compiled with its layer's include path, definitions and
# warnings but without the precompiled header or a unity batch, either of
# which can bring in what the header forgot to include. Off by default; CI
# turns it on (scripts/test with KELNO_HEADER_CHECK=ON). The units are
# compiled without optimisation (a header alone generates next to no code)
# and through the compiler cache, so a warm check costs little.
option(KELNO_HEADER_CHECK "Compile every header under src/ alone" OFF)

# kelno_header_check(<layer> [LINKS <targets>...] [INCLUDES <dirs>...] [DEFINES <macros>...]):
# the units take what the targets pass on, the layer's library by default.
function(kelno_header_check layer)
  if(NOT KELNO_HEADER_CHECK)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS;INCLUDES;DEFINES" ${ARGN})
  if(NOT ARG_LINKS)
    set(ARG_LINKS kelno_${layer})
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${PROJECT_SOURCE_DIR}/src/${layer}/*.hpp)
  if(NOT headers)
    return()
  endif()
  set(units)
  foreach(header IN LISTS headers)
    set(unit ${PROJECT_BINARY_DIR}/header_check/${header}.cpp)
    # Written only when it changes, so a configure recompiles nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND units ${unit})
  endforeach()
  add_library(kelno_header_check_${layer} OBJECT ${units})
  target_link_libraries(kelno_header_check_${layer} PRIVATE ${ARG_LINKS})
  target_include_directories(kelno_header_check_${layer} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(kelno_header_check_${layer} PRIVATE ${ARG_DEFINES})
  target_compile_options(kelno_header_check_${layer} PRIVATE -O0)
  set_target_properties(kelno_header_check_${layer} PROPERTIES UNITY_BUILD OFF)
endfunction()
