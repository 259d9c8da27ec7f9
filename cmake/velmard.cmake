# Build helpers shared by every library of the tree.
#
# Each library is one static target made by velmard_add_library(). Its headers sit beside
# their sources in <dir>/src and are reachable only as <include_name/...> by targets that
# link it: the include directory is a private folder with a single link to src/, so an
# upward include (a lower library reaching for a higher one) fails to compile.

# Warning and option flags, consumed as INTERFACE targets.
add_library(velmard_warnings INTERFACE)
target_compile_options(velmard_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(velmard_warnings INTERFACE -Wthread-safety -Wnull-dereference)
endif()
# Warnings stop the build only when asked (CI does): a newer compiler on a packager's machine
# must not break a release build over a new diagnostic. GCC's -Wnull-dereference is left to
# clang: at -O2 and above GCC raises it by the dozen inside inlined Asio and libstdc++ code.
if(VELMARD_WERROR)
  target_compile_options(velmard_warnings INTERFACE -Werror)
endif()

add_library(velmard_options INTERFACE)
target_compile_definitions(velmard_options INTERFACE
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_CONCEPTS)
# Source locations in log lines are relative to the tree, not to the build machine. A compiler
# launcher may hand the compiler the source path relative to the build directory instead (ccache
# does with base_dir set): that form is mapped as well.
file(RELATIVE_PATH velmard_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" velmard_source_from_build "${velmard_source_from_build}")
target_compile_options(velmard_options INTERFACE
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  $<$<BOOL:${velmard_source_from_build}>:-fmacro-prefix-map=${velmard_source_from_build}/=>
  -fno-omit-frame-pointer)

# Sanitizer build type: cmake -DCMAKE_BUILD_TYPE=AsanUbsan (or Tsan; never both). Line tables
# (-g1) are all a sanitizer report needs, and they build about a third faster than full -g.
set(CMAKE_CXX_FLAGS_ASANUBSAN "-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASANUBSAN "${CMAKE_CXX_FLAGS_ASANUBSAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASANUBSAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASANUBSAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)

# clang 14 under AddressSanitizer cannot compile C++20 coroutines ("Cannot represent a
# difference across sections") unless these checks are off. A library whose sources or
# headers hold coroutines turns them off for itself and for every target that links it (its
# headers carry coroutine bodies); the libraries below it keep every check.
set(VELMARD_COROUTINE_ASAN_FLAGS -fno-sanitize=function,vptr -fsanitize-address-use-after-return=never
    -fno-sanitize-address-use-after-scope)
function(velmard_coroutine_sanitizer_flags target directory)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_BUILD_TYPE STREQUAL "AsanUbsan"))
    return()
  endif()
  file(GLOB_RECURSE files ${directory}/*.h ${directory}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} coroutine_lines REGEX "co_await|co_return|co_spawn|use_awaitable")
    if(coroutine_lines)
      target_compile_options(${target} PUBLIC $<$<COMPILE_LANGUAGE:CXX>:${VELMARD_COROUTINE_ASAN_FLAGS}>)
      return()
    endif()
  endforeach()
endfunction()

# velmard_add_library(<target> INCLUDE_NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PIC])
# PIC builds the archive position-independent: the libraries that make up the client library
# must link into a database's shared objects. Without semantic interposition GCC still inlines
# their hot paths across functions, as it does in the executable.
function(velmard_add_library target)
  cmake_parse_arguments(ARG "PIC" "INCLUDE_NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(include_root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${include_root}/${ARG_INCLUDE_NAME} SYMBOLIC)
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  velmard_coroutine_sanitizer_flags(${target} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${include_root}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} velmard_warnings velmard_options)
  target_link_libraries(${target} INTERFACE velmard_options)
  if(ARG_PIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)
  endif()
endfunction()

# velmard_add_test(<name> SOURCES ... DEPS ...): one GoogleTest executable per component.
function(velmard_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmard_test_support GTest::gmock GTest::gtest_main
                        velmard_warnings velmard_options)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velmard_glob_library(<target> INCLUDE_NAME <name> [DEPS ...] [EXCLUDE <regex>] [PIC]): a
# library made of every .cpp below src/, plus one GoogleTest executable per
# tests/<component>_test.cpp when BUILD_TESTING is on.
# Tests sit in the same folders below tests/ as their component below src/; the executable of
# tests/<folder>/<component>_test.cpp is <target>_<folder>_<component>_test.
function(velmard_glob_library target)
  cmake_parse_arguments(ARG "PIC" "INCLUDE_NAME;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(pic "")
  if(ARG_PIC)
    set(pic PIC)
  endif()
  velmard_add_library(${target} INCLUDE_NAME ${ARG_INCLUDE_NAME} SOURCES ${sources} DEPS ${ARG_DEPS} ${pic})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/tests
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test ${tests})
    string(REGEX REPLACE "\\.cpp$" "" component ${test})
    string(REPLACE "/" "_" component ${component})
    velmard_add_test(${target}_${component} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}
                     DEPS ${target} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
