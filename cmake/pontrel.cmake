# The two helpers every directory uses:
#   pontrel_library(NAME SRCS a.cpp b.cpp DEPS other_target ...)
#   pontrel_test(NAME SRCS a_test.cpp DEPS the_library ...)
# Targets see the source root (and the build root, for generated code) as an
# include directory, so includes read "platform/http/server.h".

# Designated initializers that leave members at their defaults are the
# norm for our records; g++ 12 would warn on each of them.
set(PONTREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

add_library(pontrel_options INTERFACE)
target_include_directories(pontrel_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_options(pontrel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
target_link_libraries(pontrel_options INTERFACE Threads::Threads)
# Every executable links pontrel_options (directly or through a library), so
# each gets the allocator chosen in deps.cmake.
if(JEMALLOC_LIBRARY)
  target_link_libraries(pontrel_options INTERFACE ${JEMALLOC_LIBRARY})
endif()
if(PONTREL_SANITIZE)
  target_compile_options(pontrel_options INTERFACE -fsanitize=address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pontrel_options INTERFACE -fsanitize=address,undefined)
endif()

function(pontrel_library NAME)
  cmake_parse_arguments(A "OBJECT" "" "SRCS;DEPS" ${ARGN})
  if(A_SRCS)
    if(A_OBJECT)
      add_library(${NAME} OBJECT ${A_SRCS})
    else()
      add_library(${NAME} STATIC ${A_SRCS})
    endif()
    target_compile_options(${NAME} PRIVATE ${PONTREL_WARNINGS})
    target_link_libraries(${NAME} PUBLIC pontrel_options ${A_DEPS})
  else()
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE pontrel_options ${A_DEPS})
  endif()
endfunction()

function(pontrel_test NAME)
  if(NOT PONTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${A_SRCS})
  target_compile_options(${NAME} PRIVATE ${PONTREL_WARNINGS})
  if(A_NO_MAIN)
    target_link_libraries(${NAME} PRIVATE pontrel_options ${A_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${NAME} PRIVATE pontrel_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

#   pontrel_bench(NAME SRCS a_bench.cpp DEPS ...)  -> bin/bench_NAME, built only
# in the bench tree (make bench); Google Benchmark's main unless NO_MAIN.
function(pontrel_bench NAME)
  if(NOT PONTREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN" "" "SRCS;DEPS" ${ARGN})
  add_executable(bench_${NAME} ${A_SRCS})
  target_compile_options(bench_${NAME} PRIVATE ${PONTREL_WARNINGS})
  if(A_NO_MAIN)
    target_link_libraries(bench_${NAME} PRIVATE pontrel_options ${A_DEPS} benchmark::benchmark)
  else()
    target_link_libraries(bench_${NAME} PRIVATE pontrel_options ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
