# One static library per layer. A layer's headers are reachable only through
# its own staged include directory, which it passes on to the layers that link
# it; a header of a higher layer is therefore not on the include path, and an
# upward include fails to compile.
function(kelno_stage_headers layer out_dir)
  set(dir ${PROJECT_BINARY_DIR}/include/${layer})
  file(MAKE_DIRECTORY ${dir})
  if(NOT EXISTS ${dir}/${layer})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${dir}/${layer} SYMBOLIC)
  endif()
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()

# kelno_layer(<name> [DEPS <lower layers>...] [LIBS <system libraries>...])
function(kelno_layer layer)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  kelno_stage_headers(${layer} include_dir)
  if(sources)
    add_library(kelno_${layer} STATIC ${sources})
    target_include_directories(kelno_${layer} PUBLIC ${include_dir})
    set(scope PUBLIC)
  else()
    # A layer without sources yet still orders the graph.
    add_library(kelno_${layer} INTERFACE)
    target_include_directories(kelno_${layer} INTERFACE ${include_dir})
    set(scope INTERFACE)
  endif()
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps kelno_${dep})
  endforeach()
  target_link_libraries(kelno_${layer} ${scope} kelno_options ${deps} ${ARG_LIBS})
endfunction()
