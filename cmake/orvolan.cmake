# The functions every folder calls to build its library, tests and fuzzers.

option(ORVOLAN_TESTS "build the test programs (and the test doubles they need)" ON)
option(ORVOLAN_BENCHMARKS "build the benchmarks (bench/)" ON)
# Each kind of program compiles its heavy third-party headers once per build,
# in a host target that does nothing else, and every program of that kind
# reuses that one precompiled header (see orvolan_pch_host).
option(ORVOLAN_PCH "precompile the heavy third-party headers of the test programs" ON)
# Options for the test programs' own code (and the headers precompiled for
# them), after the build type's: the test command compiles them at -O0 in the
# plain build, where their work is calling code that keeps the build's
# optimisation.
set(ORVOLAN_TEST_COMPILE_OPTIONS "" CACHE STRING "extra compile options for the test programs' own sources")

# clang checks the lock annotations of util/thread_annotations.h.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()

set(ORVOLAN_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)

# Boost.Asio headers that the NFS server, the daemon and their tests include
# (each of those libraries precompiles them once: they take seconds to read).
set(ORVOLAN_ASIO_PCH
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)

# Headers precompiled for every test program that does not use Qt (those of
# the app and the tool reuse hosts made in app/ and app/views/).
set(ORVOLAN_GTEST_PCH <gtest/gtest.h> <gmock/gmock.h>)
set(ORVOLAN_TEST_PCH ${ORVOLAN_GTEST_PCH} ${ORVOLAN_ASIO_PCH})

# orvolan_pch_host(<name> LIBS <libraries>... HEADERS <headers>...): an object
# library that only precompiles HEADERS, with the flags that LIBS bring, for
# programs that reuse it (orvolan_tests(PCH_FROM <name>)). The compiler takes
# a precompiled header only where the flags that matter match (sanitizers,
# optimisation, -fPIC, macros the headers read) and else reads the headers
# themselves, with a warning (-Winvalid-pch).
function(orvolan_pch_host name)
  cmake_parse_arguments(H "" "" "LIBS;HEADERS" ${ARGN})
  if(NOT ORVOLAN_PCH OR NOT ORVOLAN_TESTS OR TARGET ${name})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/pch/${name}.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiles the precompiled header of ${name}.\n")
  endif()
  add_library(${name} OBJECT ${src})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_compile_options(${name} PRIVATE ${ORVOLAN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

# What the test command builds for a CTest label ("concurrency", "fuzz"):
# the target <label>_programs builds every program that holds such a test.
function(orvolan_label_program label program)
  set_property(GLOBAL APPEND PROPERTY ORVOLAN_LABEL_PROGRAMS_${label} ${program})
  set_property(GLOBAL APPEND PROPERTY ORVOLAN_LABELS ${label})
endfunction()

function(orvolan_make_label_targets)
  get_property(labels GLOBAL PROPERTY ORVOLAN_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY ORVOLAN_LABEL_PROGRAMS_${label})
    list(REMOVE_DUPLICATES programs)
    add_custom_target(${label}_programs DEPENDS ${programs})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvolan_make_label_targets)

# The include path of the calling folder as its own code sees it: a folder of
# the build tree where "<folder>/..." (the folder relative to the project root,
# e.g. "store" or "nfs/testing") leads to the folder's sources and nothing
# else. Falls back to the project root for folders without a library.
function(orvolan_private_include out)
  get_directory_property(dir ORVOLAN_PRIVATE_INCLUDE)
  if(NOT dir)
    set(dir ${PROJECT_SOURCE_DIR})
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# orvolan_library(<name> [LIBS <libs>...] [PUBLIC_HEADERS <headers>...]
#                 [INTERNALS <libraries>...] [PCH <headers>... | PCH_FROM <library>])
# Every .cc of the folder that is not a test, fuzzer or main.cc. The folder's
# own code and tests include its headers as "<folder>/x.h". Other folders see
# only PUBLIC_HEADERS (every header of the folder when none are named).
# INTERNALS (for test libraries) names libraries whose every header this one
# and its users may include. PCH precompiles headers for the library's
# sources; PCH_FROM reuses those of a library built with the same flags.
function(orvolan_library name)
  cmake_parse_arguments(L "" "PCH_FROM" "LIBS;PUBLIC_HEADERS;INTERNALS;PCH" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(private ${ORVOLAN_INCLUDE_ROOT}/${name}/private)
  get_filename_component(parent ${private}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${private}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${private}/${rel} SYMBOLIC)
  endif()
  set_directory_properties(PROPERTIES ORVOLAN_PRIVATE_INCLUDE ${private})
  if(L_PUBLIC_HEADERS)
    set(public ${ORVOLAN_INCLUDE_ROOT}/${name}/public)
    file(REMOVE_RECURSE ${public})
    file(MAKE_DIRECTORY ${public}/${rel})
    foreach(h IN LISTS L_PUBLIC_HEADERS)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
        message(FATAL_ERROR "${name}: public header ${h} not found")
      endif()
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${public}/${rel}/${h} SYMBOLIC)
    endforeach()
  else()
    set(public ${private})
  endif()
  set(internal)
  foreach(lib IN LISTS L_INTERNALS)
    list(APPEND internal $<TARGET_PROPERTY:${lib},ORVOLAN_PRIVATE_INCLUDE>)
  endforeach()

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$|_fuzz\\.cc$|/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PRIVATE ${private} PUBLIC ${public} ${internal})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
    if(L_PCH AND ORVOLAN_PCH)
      target_precompile_headers(${name} PRIVATE ${L_PCH})
    elseif(L_PCH_FROM AND ORVOLAN_PCH)
      target_precompile_headers(${name} REUSE_FROM ${L_PCH_FROM})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${public} ${internal})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES ORVOLAN_PRIVATE_INCLUDE ${private})
endfunction()

set(ORVOLAN_TEST_MAIN ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)

# orvolan_tests(LIB <library> [LIBS <extra>...] [ENV <VAR=value>...] [PCH_FROM <host>])
# Every *_test.cc in the calling folder is one CTest test, named after the
# file. The files are linked into one GoogleTest program per folder,
# <folder>_tests, and each test runs that program with "--file=<name>";
# *_concurrency_test.cc files go into <folder>_concurrency_tests instead and
# their tests get the label "concurrency" (the ThreadSanitizer run builds and
# runs only those). ENV is set in the environment of every test. The programs
# reuse the precompiled header of PCH_FROM (default: orvolan_test_pch, with
# ORVOLAN_TEST_PCH).
# A file whose name (without .cc) matches one of the OWN_PROGRAMS regular
# expressions (default: "_drive_test$", the tests that set up a whole drive
# in namespaces of their own before main) stays a program of its own, named
# after the file, to which the folder may link more.
function(orvolan_tests)
  if(NOT ORVOLAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LIB;PCH_FROM" "LIBS;ENV;OWN_PROGRAMS" ${ARGN})
  if(NOT T_PCH_FROM)
    set(T_PCH_FROM orvolan_test_pch)
  endif()
  if(NOT T_OWN_PROGRAMS)
    set(T_OWN_PROGRAMS "_drive_test$")
  endif()
  # The main of every test program, with "--file=<name>" (see test_main.cc).
  if(NOT TARGET orvolan_test_main)
    add_library(orvolan_test_main STATIC ${ORVOLAN_TEST_MAIN})
    target_link_libraries(orvolan_test_main PUBLIC GTest::gtest GTest::gmock)
    target_compile_options(orvolan_test_main PRIVATE ${ORVOLAN_TEST_COMPILE_OPTIONS})
    orvolan_pch_host(orvolan_test_pch LIBS GTest::gtest GTest::gmock Boost::headers
                     HEADERS ${ORVOLAN_TEST_PCH})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" stem "${rel}")
  orvolan_private_include(private)
  set(own_srcs)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    foreach(pattern IN LISTS T_OWN_PROGRAMS)
      if(name MATCHES "${pattern}")
        list(APPEND own_srcs ${src})
        break()
      endif()
    endforeach()
  endforeach()
  if(own_srcs)
    list(REMOVE_ITEM tests ${own_srcs})
  endif()
  set(plain_srcs ${tests})
  list(FILTER plain_srcs EXCLUDE REGEX "_concurrency_test\\.cc$")
  set(concurrency_srcs ${tests})
  list(FILTER concurrency_srcs INCLUDE REGEX "_concurrency_test\\.cc$")
  set(programs plain concurrency)
  foreach(src IN LISTS own_srcs)
    get_filename_component(name ${src} NAME_WE)
    set(own_${name}_srcs ${src})
    list(APPEND programs own_${name})
  endforeach()
  foreach(kind IN LISTS programs)
    if(NOT ${kind}_srcs)
      continue()
    endif()
    if(kind STREQUAL "plain")
      set(program ${stem}_tests)
    elseif(kind STREQUAL "concurrency")
      set(program ${stem}_concurrency_tests)
    else()
      string(REGEX REPLACE "^own_" "" program ${kind})
    endif()
    if(program MATCHES "_concurrency_tests?$")
      orvolan_label_program(concurrency ${program})
    endif()
    add_executable(${program} ${${kind}_srcs})
    target_include_directories(${program} PRIVATE ${private})
    target_link_libraries(${program} PRIVATE ${T_LIB} ${T_LIBS} orvolan_test_main)
    target_compile_options(${program} PRIVATE ${ORVOLAN_TEST_COMPILE_OPTIONS})
    target_compile_definitions(${program} PRIVATE
      ORVOLAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ORVOLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(ORVOLAN_PCH)
      # Set at the end of the configuration, when every host exists (the
      # tool's tests come before the app's host).
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL
        target_precompile_headers ${program} REUSE_FROM ${T_PCH_FROM})")
    endif()
    foreach(src IN LISTS ${kind}_srcs)
      get_filename_component(name ${src} NAME_WE)
      add_test(NAME ${name} COMMAND ${program} --file=${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 600)
      if(name MATCHES "_concurrency_test$")
        set_tests_properties(${name} PROPERTIES LABELS concurrency)
      endif()
      if(T_ENV)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
      endif()
    endforeach()
  endforeach()
endfunction()

# orvolan_fuzzers(LIB <library> [LIBS ...]): every *_fuzz.cc of the folder
# becomes a libFuzzer program, labelled "fuzz". Only with clang, in the fuzzer
# build and in the AddressSanitizer build; there LIB and LIBS get the coverage
# instrumentation the fuzzer steers by (their tests run with it too).
# Its seed corpus is the folder fuzz/<name>/ beside it.
function(orvolan_fuzzers)
  if(NOT ORVOLAN_SANITIZE STREQUAL "fuzzer" AND
     NOT (ORVOLAN_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(F "" "LIB" "LIBS" ${ARGN})
  orvolan_private_include(private)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(fuzzers AND ORVOLAN_SANITIZE STREQUAL "address")
    foreach(lib IN LISTS F_LIB F_LIBS)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
  foreach(src IN LISTS fuzzers)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${private})
    target_link_libraries(${name} PRIVATE ${F_LIB} ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    orvolan_label_program(fuzz ${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${ORVOLAN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
              ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus ${seeds})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
