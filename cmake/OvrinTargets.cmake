# Compile options for the project's own code: warnings are errors.
function(ovrin_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wno-missing-field-initializers
    -Wno-restrict)  # g++ 12 reports false overlaps inside std::string (GCC bug 105329)
  if(NOT OVRIN_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(OVRIN_SANITIZE)
    # Under ASan g++ 12 reports uninitialised reads inside std::regex's own
    # std::function members that are not there; everywhere else the normal
    # build still checks this warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# The one include folder a library gives what links it: its source folder
# src/<folder>, reached as "<folder>/...", and nothing else of src/. A file
# that includes a header of a layer above its own does not compile.
function(ovrin_exports target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# A static library made of every .cpp below the given folders; it exports
# the folder EXPORTS (relative to src/).
function(ovrin_library name)
  cmake_parse_arguments(ARG "" "EXPORTS" "DIRS;EXCLUDE;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${name} STATIC ${sources})
  ovrin_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  ovrin_exports(${name} ${ARG_EXPORTS})
endfunction()
