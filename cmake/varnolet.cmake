# One library per folder of launcher/, built from the folder's sources (and its linux/
# implementations); tests are the folder's *_test.cpp files, fuzz targets its *_fuzz.cpp files.
# Globbing keeps a new module a matter of adding its two files.

set(VARN_LAUNCHER_DIR "${CMAKE_SOURCE_DIR}/launcher")
set_property(GLOBAL PROPERTY VARN_MODULES "")

function(varn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
    # g++ 12 reports Asio's coroutine frames (own operator new/delete) as mismatched at -O2.
    -Wno-mismatched-new-delete)
  if(VARNOLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(varn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir "${VARN_LAUNCHER_DIR}/${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/linux/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(sources)
    add_library(varn_${name} STATIC ${sources})
    target_include_directories(varn_${name} PUBLIC "${VARN_LAUNCHER_DIR}")
    target_link_libraries(varn_${name} PUBLIC ${ARG_DEPS})
    target_compile_definitions(varn_${name} PUBLIC VARNOLET_VERSION="${PROJECT_VERSION}")
    varn_warnings(varn_${name})
    if(VARNOLET_FUZZ)
      target_compile_options(varn_${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  else()
    add_library(varn_${name} INTERFACE)
    target_include_directories(varn_${name} INTERFACE "${VARN_LAUNCHER_DIR}")
    target_link_libraries(varn_${name} INTERFACE ${ARG_DEPS})
    target_compile_definitions(varn_${name} INTERFACE VARNOLET_VERSION="${PROJECT_VERSION}")
  endif()
  # A module may add its own generated sources or build steps.
  if(EXISTS "${dir}/module.cmake")
    include("${dir}/module.cmake")
  endif()
  set_property(GLOBAL APPEND PROPERTY VARN_MODULES ${name})
endfunction()

# A test suite per module folder; each test runs in its own process through ctest.
function(varn_module_tests_all)
  if(NOT VARNOLET_TESTS)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY VARN_MODULES)
  foreach(name IN LISTS modules)
    file(GLOB tests CONFIGURE_DEPENDS "${VARN_LAUNCHER_DIR}/${name}/*_test.cpp"
      "${VARN_LAUNCHER_DIR}/${name}/linux/*_test.cpp")
    if(tests)
      add_executable(varn_${name}_tests ${tests})
      target_link_libraries(varn_${name}_tests PRIVATE varn_${name} varn_testkit varn_testkit_fresh_log GTest::gmock GTest::gtest_main)
      varn_warnings(varn_${name}_tests)
      # Parameterised cases are named by their suites' name generators; the printed parameter
      # (raw bytes, pointers included) is kept out of the ctest name.
      gtest_discover_tests(varn_${name}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES TIMEOUT 300 LABELS ${name})
    endif()
  endforeach()
endfunction()

# libFuzzer targets, built by clang in a build of their own; each runs for a bounded time.
set(VARN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")
function(varn_fuzz_targets_all)
  get_property(modules GLOBAL PROPERTY VARN_MODULES)
  foreach(name IN LISTS modules)
    file(GLOB fuzzers CONFIGURE_DEPENDS "${VARN_LAUNCHER_DIR}/${name}/*_fuzz.cpp")
    foreach(src IN LISTS fuzzers)
      get_filename_component(stem "${src}" NAME_WE)
      add_executable(${stem} "${src}")
      target_link_libraries(${stem} PRIVATE varn_${name})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      set(corpus "${CMAKE_CURRENT_BINARY_DIR}/corpus/${stem}")
      file(MAKE_DIRECTORY "${corpus}")
      # Seeds kept beside the target start the run from inputs that reach the deep checks.
      if(IS_DIRECTORY "${VARN_LAUNCHER_DIR}/${name}/fuzz_corpus/${stem}")
        file(COPY "${VARN_LAUNCHER_DIR}/${name}/fuzz_corpus/${stem}/" DESTINATION "${corpus}")
      endif()
      add_test(NAME ${stem} COMMAND ${stem} -max_total_time=${VARN_FUZZ_SECONDS} -max_len=8192
        -timeout=10 -print_final_stats=1 "${corpus}")
      set_tests_properties(${stem} PROPERTIES TIMEOUT 600)
    endforeach()
  endforeach()
endfunction()

# Compiles the bytes of `file` (none: empty) into `target` behind
# `std::string_view function()` declared in `header`. Editing the file re-runs the configure
# step, which rewrites the generated source only when the bytes changed; nothing read at run
# time can replace them.
function(varn_embed_bytes target function header file generated)
  if(file)
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" hex HEX)
  else()
    set(hex "")
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(source "${CMAKE_BINARY_DIR}/generated/${generated}")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [=[
// Generated by cmake/varnolet.cmake from @file@; do not edit.
#include "@header@"

namespace varn {
namespace {
constexpr unsigned char kEmbedded[] = {@bytes@ 0};
}  // namespace

std::string_view @function@() { return {reinterpret_cast<const char*>(kEmbedded), @size@}; }
}  // namespace varn
]=])
  target_sources(${target} PRIVATE "${source}")
endfunction()
