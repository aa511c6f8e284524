# Shared compile settings and helpers for every target of the project.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# -pthread for every file, as the GTK libraries ask it of their users: then all files are
# compiled with the same macros and can take the precompiled headers below.
add_compile_options(-pthread)

add_library(tarnwell_options INTERFACE)
target_compile_options(tarnwell_options INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers
  # g++ 12 reports out-of-bounds and overlapping copies inside std::string's own inlined code
  # (operator+, insert, moves) whenever its inliner goes deep enough (at -O3, or with more
  # headers seen first): false -Wrestrict, -Warray-bounds and -Wstringop-* of the library, mended
  # in g++ 13. The sanitizer build checks real bounds.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
if(TARNWELL_WERROR)
  target_compile_options(tarnwell_options INTERFACE -Werror)
endif()
target_include_directories(tarnwell_options INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(tarnwell_options INTERFACE Threads::Threads)

if(TARNWELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GTK's GModule links every program with --export-dynamic, so the system libraries' calls into
  # the C++ library's inline code (a shared pointer's release, say) would bind to our
  # instrumented copies of it. Their vptr check cannot read the objects of a library built
  # without type information (JavaScriptCore) and aborts the program. Our copies stay our own.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endif()
if(TARNWELL_FUZZ)
  # Everything is instrumented for coverage; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnwell_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...] [TIMEOUT seconds])
# One GoogleTest program; its cases are registered with CTest one by one, each with a time limit
# of 300 seconds unless TIMEOUT says otherwise.
function(tarnwell_test name)
  if(NOT TARNWELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE tarnwell_options ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code is compiled lighter than the code under test: it is most of the build.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # A test that needs a display loads GTK and WebKit, in itself or in the app it starts, and so
  # the system libraries' own leaks (tests/lsan.supp). The print backend's are seen only through
  # GLib, which LeakSanitizer's fast unwinder cannot walk out of, hence the full unwinding.
  if("xvfb" IN_LIST T_LABELS)
    list(APPEND T_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:fast_unwind_on_malloc=0")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  set_property(TARGET ${name} PROPERTY TARNWELL_TEST_PROGRAM ON)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props} TIMEOUT ${T_TIMEOUT})
endfunction()

# tarnwell_fuzz(NAME SOURCES a.cpp LIBS lib1 [CORPUS dir]): a libFuzzer target, built only with TARNWELL_FUZZ.
set_property(GLOBAL PROPERTY TARNWELL_FUZZ_TARGETS "")
function(tarnwell_fuzz name)
  if(NOT TARNWELL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  target_link_libraries(${name} PRIVATE tarnwell_options ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_CORPUS)
    set_target_properties(${name} PROPERTIES TARNWELL_CORPUS ${F_CORPUS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARNWELL_FUZZ_TARGETS ${name})
endfunction()

# tarnwell_bench(NAME SOURCES a.cpp LIBS lib1): a Google Benchmark program under build/benchmarks.
function(tarnwell_bench name)
  if(NOT TARNWELL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  target_link_libraries(${name} PRIVATE tarnwell_options ${B_LIBS} benchmark::benchmark)
endfunction()

# Precompiled headers: the JSON library, GoogleTest and the standard headers most files use are
# compiled once per build instead of once per file (they are most of every file's compile time).
# GCC takes a precompiled header only when the -O and -g options match, so there are two: one for
# the code under test and one for the tests, which compile lighter. Every C++ target of the
# project reuses one of them; tarnwell_use_precompiled_headers() runs after all folders are added.
option(TARNWELL_PCH "Precompile the most used headers once per build" ON)
set(TARNWELL_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <string> <string_view> <vector> <nlohmann/json.hpp>)

function(tarnwell_collect_targets dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarnwell_collect_targets(${sub} nested)
    list(APPEND here ${nested})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(tarnwell_use_precompiled_headers)
  if(NOT TARNWELL_PCH)
    return()
  endif()
  add_library(tarnwell_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tarnwell_pch PRIVATE tarnwell_options)
  target_precompile_headers(tarnwell_pch PRIVATE ${TARNWELL_PCH_HEADERS})
  if(TARNWELL_TESTS)
    add_library(tarnwell_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tarnwell_test_pch PRIVATE tarnwell_options GTest::gtest GTest::gmock)
    target_compile_options(tarnwell_test_pch PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
    target_precompile_headers(tarnwell_test_pch PRIVATE ${TARNWELL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  tarnwell_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target STREQUAL "tarnwell_pch" OR target STREQUAL "tarnwell_test_pch")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(has_cxx OFF)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        set(has_cxx ON)
      endif()
    endforeach()
    if(NOT has_cxx)
      continue()
    endif()
    get_target_property(is_test ${target} TARNWELL_TEST_PROGRAM)
    if(is_test)
      target_precompile_headers(${target} REUSE_FROM tarnwell_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM tarnwell_pch)
    endif()
  endforeach()
endfunction()
