# libFuzzer builds: cmake -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#   -DCMAKE_BUILD_TYPE=AsanUbsan -DVELMARD_FUZZ=ON
# compiles every target with coverage instrumentation and the sanitizers, and links the
# targets under fuzz/ with libFuzzer. Without the option the same targets are built against
# a small driver that replays their seed corpus as an ordinary test.
option(VELMARD_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(VELMARD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMARD_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Decoders reached by the targets include coroutine headers: clang 14 builds those under
  # ASan only without the checks cmake/velmard.cmake names.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      ${VELMARD_COROUTINE_ASAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
