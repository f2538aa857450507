# Unity batches. Most of a unit's compile time here is spent on what every
# unit repeats: loading the precompiled header, instantiating the templates
# the JSON header's own inline functions name (about a second a unit, paid
# even by units that use no JSON), and optimising the same inline library
# code. Compiling a few sources as one unit pays that once per batch.
# cmake/unity_batches.py groups only sources that cannot change each other's
# meaning (see there); the others compile alone. The groups are a function of
# the sources' text, so a changed source configures the tree again. The
# scans of every source and header are kept in the build tree, keyed by
# content: the first target's run scans them all at once on every core, the
# others and a later configure read them back.
option(KELNO_UNITY "Compile each library's sources in batches" ON)
set(KELNO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# kelno_unity_batches(<target> <sources>...)
function(kelno_unity_batches target)
  if(NOT KELNO_UNITY OR KELNO_UNITY_BATCH LESS 2)
    return()
  endif()
  set(sources ${ARGN})
  list(SORT sources)
  set(script ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${script} --size ${KELNO_UNITY_BATCH}
            --root ${PROJECT_SOURCE_DIR}/src --root ${PROJECT_SOURCE_DIR}/tests
            --cache ${PROJECT_BINARY_DIR}/unity_scans.pickle ${sources}
    OUTPUT_VARIABLE lines RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "unity_batches.py failed for ${target}")
  endif()
  # One line per source: "<batch> <source>", "-" for a source compiled alone.
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) (.+)$")
      continue()
    endif()
    if(CMAKE_MATCH_1 STREQUAL "-")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # The generated batch sources then include their members by relative path,
  # so a clone in another folder hashes the same text and takes the objects
  # from the compiler cache.
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.32)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_RELOCATABLE ON)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${sources})
endfunction()
