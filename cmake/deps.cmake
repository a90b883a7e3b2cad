# Libraries found as the Debian packages installed by scripts/setup.

# BLAKE3: built from the C sources that the Debian package installs.
file(GLOB BLAKE3_DIR /usr/share/cargo/registry/blake3-*/c)
list(GET BLAKE3_DIR 0 BLAKE3_DIR)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

find_library(LMDB_LIB lmdb REQUIRED)
find_library(LZ4_LIB lz4 REQUIRED)
find_library(ISAL_LIB isal REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
pkg_check_modules(LIBNFS REQUIRED IMPORTED_TARGET libnfs)
