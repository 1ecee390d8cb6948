# One interface target carries every warning and sanitizer flag. Every target of
# this project links it; third-party code never sees these flags.
add_library(pedidos_compiler_options INTERFACE)
target_compile_options(pedidos_compiler_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# Clang checks every access to a member declared GUARDED_BY against the locks
# held there (common/thread_annotations.h); a finding fails the build. GCC
# has no such analysis and sees no annotation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(pedidos_compiler_options INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

if(PEDIDOS_SANITIZE STREQUAL "address")
  target_compile_options(pedidos_compiler_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pedidos_compiler_options INTERFACE -fsanitize=address,undefined)
elseif(PEDIDOS_SANITIZE STREQUAL "thread")
  target_compile_options(pedidos_compiler_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(pedidos_compiler_options INTERFACE -fsanitize=thread)
  # Lets TSan see std::timed_mutex's timed waits (see the file).
  target_sources(pedidos_compiler_options INTERFACE ${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan_clocklock.cpp)
elseif(NOT PEDIDOS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PEDIDOS_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz builds (clang only): every project file gets libFuzzer's coverage
# instrumentation with ASan and UBSan; only the fuzz targets link the fuzzer's
# main (fuzz/CMakeLists.txt). A build of its own: scripts/fuzz uses build-fuzz/.
if(PEDIDOS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PEDIDOS_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  if(NOT PEDIDOS_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PEDIDOS_FUZZ brings its own sanitizers; leave PEDIDOS_SANITIZE empty")
  endif()
  target_compile_options(pedidos_compiler_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(pedidos_compiler_options INTERFACE -fsanitize=address,undefined)
endif()
