# Shared compile settings and helpers for every target of the project.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(tarnwell_options INTERFACE)
target_compile_options(tarnwell_options INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers
  # g++ 12 at -O3 reports overlapping copies inside std::string's own operator+ and insert
  # (a false -Wrestrict of the library's inlined code, mended in g++ 13).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(TARNWELL_WERROR)
  target_compile_options(tarnwell_options INTERFACE -Werror)
endif()
target_include_directories(tarnwell_options INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(tarnwell_options INTERFACE Threads::Threads)

if(TARNWELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNWELL_FUZZ)
  # Everything is instrumented for coverage; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnwell_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...])
# One GoogleTest program; its cases are registered with CTest one by one.
function(tarnwell_test name)
  if(NOT TARNWELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE tarnwell_options ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code is compiled lighter than the code under test: it is most of the build.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props} TIMEOUT 300)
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
