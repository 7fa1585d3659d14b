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
target_compile_definitions(pontrel_options INTERFACE ${PONTREL_PACKAGE_DEFINITIONS})
# GoogleTest's and fmt's targets compile with -pthread, which defines
# _REENTRANT; every target does, so that the precompiled headers below fit
# all of them.
target_compile_options(pontrel_options INTERFACE -pthread)
target_link_libraries(pontrel_options INTERFACE Threads::Threads)
# Every executable links pontrel_options (directly or through a library), so
# each gets the allocator chosen in deps.cmake.
if(JEMALLOC_LIBRARY)
  target_link_libraries(pontrel_options INTERFACE ${JEMALLOC_LIBRARY})
endif()
if(PONTREL_SANITIZE)
  # A target with the property PONTREL_NO_SANITIZE (the generated protocol
  # code) compiles without instrumentation; everything links the runtime.
  set(instrument "$<NOT:$<BOOL:$<TARGET_PROPERTY:PONTREL_NO_SANITIZE>>>")
  target_compile_options(pontrel_options INTERFACE
    "$<${instrument}:-fsanitize=address,undefined;-fno-sanitize-recover=undefined>"
    -fno-omit-frame-pointer)
  target_link_options(pontrel_options INTERFACE -fsanitize=address,undefined)
  # Executables of this tree are position-dependent: ctest starts a process
  # for every test case, and in a test executable of this size the loader
  # spent a third of each start applying its own relative relocations. The
  # code is unchanged (the objects stay PIC); the release tree keeps PIE.
  target_link_options(pontrel_options INTERFACE -no-pie)
  # Line tables only: the sanitizers' stack traces keep file:line for every
  # frame, and the test tree compiles and links in far less time than with
  # full debug information (types and locals), which only a debugger reads.
  # Configure with -DPONTREL_FULL_DEBUG_INFO=ON to step through a test.
  option(PONTREL_FULL_DEBUG_INFO "Full debug information in the sanitizer tree" OFF)
  if(NOT PONTREL_FULL_DEBUG_INFO)
    target_compile_options(pontrel_options INTERFACE -g1)
  endif()
endif()

# A faster linker where Debian's lld is installed (scripts/install-deps.sh
# installs it): the test tree links a few dozen executables, each with the
# sanitizer runtime and the libraries below it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PONTREL_HAVE_LLD)
if(PONTREL_HAVE_LLD)
  target_link_options(pontrel_options INTERFACE -fuse-ld=lld)
endif()

# Test sources compile without UBSan's dynamic-type check (vptr): it checks
# every member call on a polymorphic object, and the fixtures, mocks and
# matchers of a test file are nearly all such calls, so it took up to a third
# of a test file's compile. The gateway's own sources keep it, and
# with it every call and cast in them. Configure with
# -DPONTREL_TEST_VPTR_CHECK=ON to check test sources too.
option(PONTREL_TEST_VPTR_CHECK "UBSan's dynamic-type check in test sources too" OFF)
function(pontrel_test_flags NAME)
  if(PONTREL_SANITIZE AND NOT PONTREL_TEST_VPTR_CHECK)
    target_compile_options(${NAME} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# Precompiled headers for the heavy third-party headers that most files
# include (Asio's coroutine core, Boost.JSON's value types, Boost.Describe,
# and GoogleTest for the tests). Our own headers stay out of them: a header
# of ours includes what it uses, and the precompiled header only makes that
# cheap. Two host targets build them once per tree, and every library and
# every test reuses its host's (REUSE_FROM), which works because all of them
# compile with the same flags and definitions (pontrel_options above, and
# the definitions of deps.cmake). Headers that only a few files use (Beast,
# gRPC, fmt, GoogleMock) are left out: a precompiled header costs every file
# that loads it, and those few files pay less on their own. The generated
# protocol code has one of its own (proto/CMakeLists.txt).
option(PONTREL_PCH "Use precompiled headers for the heavy third-party headers" ON)
set(PONTREL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <unordered_map> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/string.hpp> <boost/json/value.hpp>
  <boost/describe/class.hpp> <boost/describe/members.hpp> <boost/mp11/algorithm.hpp>)
set(PONTREL_PCH_TEST_HEADERS ${PONTREL_PCH_HEADERS} <gtest/gtest.h>)

if(PONTREL_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch_host.cpp
       CONTENT "// The source of the targets that build the precompiled headers.\n")
  foreach(kind library test)
    add_library(pontrel_pch_${kind} OBJECT ${CMAKE_BINARY_DIR}/pch/pch_host.cpp)
    target_compile_options(pontrel_pch_${kind} PRIVATE ${PONTREL_WARNINGS})
    target_link_libraries(pontrel_pch_${kind} PRIVATE pontrel_options dep_boost_json)
  endforeach()
  target_link_libraries(pontrel_pch_test PRIVATE GTest::gtest)
  pontrel_test_flags(pontrel_pch_test)
  # The tree has no C sources; CMake would give C files a header of their own.
  target_precompile_headers(pontrel_pch_library PRIVATE ${PONTREL_PCH_HEADERS})
  target_precompile_headers(pontrel_pch_test PRIVATE ${PONTREL_PCH_TEST_HEADERS})
endif()

# Lets a target compile with the precompiled headers of its kind (library or
# test); a no-op when they are off.
function(pontrel_use_pch NAME KIND)
  if(PONTREL_PCH)
    target_precompile_headers(${NAME} REUSE_FROM pontrel_pch_${KIND})
  endif()
endfunction()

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
    pontrel_use_pch(${NAME} library)
  else()
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE pontrel_options ${A_DEPS})
  endif()
endfunction()

# The tests of every directory below internal/, pkg/, platform/, proxy/,
# quillet/, support/ and vendors/ link into one executable per family (internal_tests,
# platform_tests, ...) instead of one per directory: a sanitizer test executable's
# link reads the runtime, GoogleTest and the libraries below it each time, and
# those families had over fifty executables that mostly linked the
# same libraries. ctest still lists each case by its Suite.Case name and runs
# it in a process of its own. A test with a TIMEOUT, LABELS or NO_MAIN of its
# own stays alone. -DPONTREL_MERGE_TESTS=OFF gives every directory its own
# executable again.
option(PONTREL_MERGE_TESTS "One test executable per family of directories" ON)
set(PONTREL_TEST_FAMILIES internal pkg platform proxy quillet support vendors)

function(pontrel_test_executable NAME NO_MAIN)
  add_executable(${NAME})
  target_compile_options(${NAME} PRIVATE ${PONTREL_WARNINGS})
  pontrel_test_flags(${NAME})
  if(NO_MAIN)
    target_link_libraries(${NAME} PRIVATE pontrel_options GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${NAME} PRIVATE pontrel_options GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  pontrel_use_pch(${NAME} test)
endfunction()

function(pontrel_test NAME)
  if(NOT PONTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" family "${rel}")
  if(PONTREL_MERGE_TESTS AND family IN_LIST PONTREL_TEST_FAMILIES AND NOT A_NO_MAIN
     AND NOT A_TIMEOUT AND NOT A_LABELS)
    set(group ${family}_tests)
    if(NOT TARGET ${group})
      pontrel_test_executable(${group} OFF)
      if(PONTREL_UNITY)
        # Batches never mix directories unless named: pontrel_unity writes
        # each directory's batches; other files compile alone.
        target_compile_options(${group} PRIVATE -Wno-subobject-linkage)
      endif()
      gtest_discover_tests(${group} DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                           PROPERTIES TIMEOUT 300)
    endif()
    set(srcs)
    foreach(src IN LISTS A_SRCS)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND srcs ${src})
    endforeach()
    target_sources(${group} PRIVATE ${srcs})
    target_link_libraries(${group} PRIVATE ${A_DEPS})
    set_property(GLOBAL PROPERTY PONTREL_TEST_GROUP_${NAME} ${group})
    set_property(GLOBAL PROPERTY PONTREL_TEST_SRCS_${NAME} ${srcs})
    return()
  endif()
  pontrel_test_executable(${NAME} "${A_NO_MAIN}")
  target_sources(${NAME} PRIVATE ${A_SRCS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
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

# Compiles the named targets' sources a few files at a time (a unity build).
# For directories whose files each spend most of their compile on the same
# heavy headers (record mapping, the services, the database rows): a batch
# parses them once. Batches stay small so that two cores still have work in
# parallel. -DPONTREL_UNITY=OFF compiles every file on its own.
#
# The batch files are written here rather than by CMake's UNITY_BUILD: those
# include each source by its absolute path, so a batch's text (and every
# __FILE__ in it) differs from one clone to the next and ccache never hits
# across clones. Ours include the sources by their path below the source
# root, which every target has on its include path.
option(PONTREL_UNITY "Unity builds for the directories that ask for them" ON)

# Writes the batch NAME of TARGET over SRCS (absolute paths) and compiles it
# in their place.
function(pontrel_write_batch_file TARGET NAME OUT)
  set(content "/* generated by pontrel_unity */\n")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/unity/${TARGET}/${NAME}.cpp)
  # Written only when it changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}")
  set(${OUT} ${out} PARENT_SCOPE)
endfunction()
function(pontrel_write_batch TARGET NAME)
  pontrel_write_batch_file(${TARGET} ${NAME} out ${ARGN})
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${TARGET} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${TARGET} PRIVATE ${out})
endfunction()

function(pontrel_write_named_batch TARGET NAME)
  get_property(gathered GLOBAL PROPERTY PONTREL_BATCH_${TARGET}_${NAME})
  pontrel_write_batch_file(${TARGET} ${NAME} out ${gathered})
endfunction()

# pontrel_unity(BATCH name test...) puts the files of tests merged into
# their family's executable (above) into one named batch, for families whose
# directories each hold one small test file.
function(pontrel_unity)
  if(NOT PONTREL_UNITY)
    return()
  endif()
  cmake_parse_arguments(A "" "BATCH" "" ${ARGN})
  foreach(t IN LISTS A_UNPARSED_ARGUMENTS)
    get_property(group GLOBAL PROPERTY PONTREL_TEST_GROUP_${t})
    if(group)
      # A test merged into its family's executable: its own files make
      # batches of four of their own, or go into the named batch.
      get_property(srcs GLOBAL PROPERTY PONTREL_TEST_SRCS_${t})
      set(target ${group})
      set(prefix ${t})
    elseif(TARGET ${t})
      get_target_property(listed ${t} SOURCES)
      get_target_property(dir ${t} SOURCE_DIR)
      set(srcs)
      foreach(src IN LISTS listed)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
        list(APPEND srcs ${src})
      endforeach()
      set(target ${t})
      set(prefix ${t})
    else()
      continue()
    endif()
    set(batch)
    set(n 0)
    set(named)
    foreach(src IN LISTS srcs)
      # Only sources, and not the files a directory keeps out of batches
      # (SKIP_UNITY_BUILD_INCLUSION, set before the directory's pontrel_unity).
      if(NOT src MATCHES "\\.(cpp|cc)$")
        continue()
      endif()
      get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        continue()
      endif()
      if(A_BATCH)
        list(APPEND named ${src})
        continue()
      endif()
      list(APPEND batch ${src})
      list(LENGTH batch size)
      if(size EQUAL 4)
        pontrel_write_batch(${target} ${prefix}_${n} ${batch})
        math(EXPR n "${n} + 1")
        set(batch)
      endif()
    endforeach()
    if(batch)
      pontrel_write_batch(${target} ${prefix}_${n} ${batch})
    endif()
    if(named)
      # The named batch gathers the files of every test that names it, over
      # several directories.
      get_property(gathered GLOBAL PROPERTY PONTREL_BATCH_${target}_${A_BATCH})
      list(APPEND gathered ${named})
      set_property(GLOBAL PROPERTY PONTREL_BATCH_${target}_${A_BATCH} ${gathered})
      get_property(added GLOBAL PROPERTY PONTREL_BATCH_ADDED_${target}_${A_BATCH})
      set_source_files_properties(${named} TARGET_DIRECTORY ${target}
                                  PROPERTIES HEADER_FILE_ONLY ON)
      if(NOT added)
        # Written once all directories have named their files.
        set_property(GLOBAL PROPERTY PONTREL_BATCH_ADDED_${target}_${A_BATCH} ON)
        target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/unity/${target}/${A_BATCH}.cpp)
        # (A deferred call reads its arguments when it runs: EVAL fixes them now.)
        cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] \
                       CALL pontrel_write_named_batch [[${target}]] [[${A_BATCH}]])")
      endif()
    endif()
    # In a batch every source file reads like a header to GCC, so a
    # coroutine frame holding a type from a file's anonymous namespace draws
    # -Wsubobject-linkage; the types stay private to their file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()
