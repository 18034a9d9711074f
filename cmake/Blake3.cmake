# The official BLAKE3 C implementation, compiled from the Debian package's sources in place.
file(GLOB KAVEL_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT KAVEL_BLAKE3_DIRS)
list(POP_BACK KAVEL_BLAKE3_DIRS KAVEL_BLAKE3_DIR)
if(NOT KAVEL_BLAKE3_DIR OR NOT EXISTS "${KAVEL_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 sources not found: install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${KAVEL_BLAKE3_DIR}/blake3.c
  ${KAVEL_BLAKE3_DIR}/blake3_dispatch.c
  ${KAVEL_BLAKE3_DIR}/blake3_portable.c
  ${KAVEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${KAVEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${KAVEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${KAVEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${KAVEL_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -O3)
