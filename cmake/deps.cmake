# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
# Each becomes a target that directories name in their DEPS.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG QUIET)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
if(NOT gRPC_FOUND)
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
endif()
find_library(CRYPT_LIBRARY crypt REQUIRED)
# The allocator of every executable. jemalloc keeps caches per thread and
# takes back memory freed on another thread (the HTTP client's answers, made
# on its curl threads and dropped on the I/O threads) without the arena lock
# that glibc's malloc makes those threads contend on. Sanitizer builds keep
# the sanitizer's own allocator, which must own malloc to check it.
option(PONTREL_JEMALLOC "Link every executable against jemalloc" ON)
if(PONTREL_JEMALLOC AND NOT PONTREL_SANITIZE)
  find_library(JEMALLOC_LIBRARY jemalloc REQUIRED)
endif()

add_library(dep_boost INTERFACE)
target_link_libraries(dep_boost INTERFACE Boost::headers)
# Boost.Asio and Beast: coroutines only, no deprecated names. Every target
# compiles with these (pontrel_options), as the precompiled headers hold Asio.
set(PONTREL_BOOST_DEFINITIONS BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
target_compile_definitions(dep_boost INTERFACE ${PONTREL_BOOST_DEFINITIONS})
add_library(dep_boost_json INTERFACE)
target_link_libraries(dep_boost_json INTERFACE Boost::json dep_boost)
add_library(dep_boost_url INTERFACE)
target_link_libraries(dep_boost_url INTERFACE Boost::url dep_boost)
add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE PkgConfig::RE2)
add_library(dep_brotli INTERFACE)
target_link_libraries(dep_brotli INTERFACE PkgConfig::BROTLI)
add_library(dep_hiredis INTERFACE)
target_link_libraries(dep_hiredis INTERFACE PkgConfig::HIREDIS)
add_library(dep_crypt INTERFACE)
target_link_libraries(dep_crypt INTERFACE ${CRYPT_LIBRARY})
add_library(dep_grpc INTERFACE)
if(gRPC_FOUND)
  target_link_libraries(dep_grpc INTERFACE gRPC::grpc++ protobuf::libprotobuf)
else()
  target_link_libraries(dep_grpc INTERFACE PkgConfig::GRPCPP protobuf::libprotobuf)
endif()

# The compile definitions that the packages' own CMake targets add (a shared
# Boost.JSON or fmt: BOOST_JSON_DYN_LINK, FMT_SHARED, ...), followed through
# the targets they link. cmake/pontrel.cmake gives them to every target, so
# that one precompiled header is valid for all of them: GCC ignores a
# precompiled header when a macro it consulted is defined differently.
function(pontrel_collect_definitions out)
  set(seen)
  set(todo ${ARGN})
  set(defs)
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(d ${t} INTERFACE_COMPILE_DEFINITIONS)
    if(d)
      list(APPEND defs ${d})
    endif()
    get_target_property(l ${t} INTERFACE_LINK_LIBRARIES)
    if(l)
      list(APPEND todo ${l})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES defs)
  set(${out} ${defs} PARENT_SCOPE)
endfunction()
pontrel_collect_definitions(PONTREL_PACKAGE_DEFINITIONS
  dep_boost dep_boost_json dep_boost_url fmt::fmt)
