# orvolan_tests(LIB <library> [LIBS <extra>...])
# Every *_test.cc in the calling folder becomes one GoogleTest program and one
# CTest test, named after the file. Files named *_concurrency_test.cc get the
# label "concurrency"; the ThreadSanitizer run selects them by that label.
function(orvolan_tests)
  cmake_parse_arguments(T "" "LIB" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIB} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      ORVOLAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ORVOLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    if(name MATCHES "_concurrency_test$")
      set_tests_properties(${name} PROPERTIES LABELS concurrency)
    endif()
  endforeach()
endfunction()

# orvolan_library(<name> [LIBS ...]): every .cc of the folder that is not a test.
function(orvolan_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$|_fuzz\\.cc$|/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()

# orvolan_fuzzers(LIB <library> [LIBS ...]): every *_fuzz.cc of the folder
# becomes a libFuzzer program, labelled "fuzz". Only in the fuzzer build.
# Its seed corpus is the folder fuzz/<name>/ beside it.
function(orvolan_fuzzers)
  if(NOT ORVOLAN_SANITIZE STREQUAL "fuzzer")
    return()
  endif()
  cmake_parse_arguments(F "" "LIB" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(src IN LISTS fuzzers)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${F_LIB} ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${ORVOLAN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
              ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus ${seeds})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
