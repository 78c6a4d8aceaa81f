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
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# A static library made of every .cpp below the given folders.
# Files named main.cpp at the top of src/ are entry points and stay out.
function(ovrin_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LIBS" ${ARGN})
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
endfunction()
