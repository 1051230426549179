# Helpers shared by the component CMakeLists files.

set(QUORB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers
    # g++ 12 reports false positives on std::string concatenation (GCC bug 105329).
    -Wno-restrict)
if(QUORB_WERROR)
  list(APPEND QUORB_WARNINGS -Werror)
  # g++ 13 and later report maybe-uninitialized inside the standard library's shared_ptr and
  # optional at -O3 on paths where every value is set: shown, but not fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13)
    list(APPEND QUORB_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()
# Results are specified bit for bit: never let the compiler fuse multiply-adds or relax IEEE rules.
set(QUORB_FP_FLAGS -ffp-contract=off -fno-fast-math)

# quorb_component(<name> SOURCES ... [DEPS ...] [SIMD_AVX2 ...] [SIMD_SSE41 ...])
# Declares the static library of one component. SIMD_* sources get their instruction-set flag only.
function(quorb_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SIMD_AVX2;SIMD_SSE41" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_SIMD_AVX2} ${ARG_SIMD_SSE41})
  set_property(GLOBAL APPEND PROPERTY QUORB_COMPONENTS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUORB_WARNINGS} ${QUORB_FP_FLAGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_SIMD_AVX2)
    set_source_files_properties(${ARG_SIMD_AVX2} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS "-mavx2")
  endif()
  if(ARG_SIMD_SSE41)
    set_source_files_properties(${ARG_SIMD_SSE41} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS "-msse4.1")
  endif()
endfunction()

# quorb_component_tests(<component> SOURCES ... [DEPS ...])
# One GoogleTest executable per component, registered with ctest.
function(quorb_component_tests component)
  if(NOT QUORB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${component}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QUORB_WARNINGS} ${QUORB_FP_FLAGS})
  target_link_libraries(${target} PRIVATE ${component} ${ARG_DEPS} quorb_test_support GTest::gtest
    GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# quorb_test_tool(<name> COMPONENT <component> SOURCES ... [DEPS ...])
# A test-only command-line tool over one component, driven by the pytest oracle tests and the
# benchmarks. Built only with the tests; links the component, nlohmann-json and any DEPS.
function(quorb_test_tool name)
  if(NOT QUORB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;DEPS" ${ARGN})
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORB_WARNINGS} ${QUORB_FP_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_COMPONENT} ${ARG_DEPS} nlohmann_json::nlohmann_json)
endfunction()
