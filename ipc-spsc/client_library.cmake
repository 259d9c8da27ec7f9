# The client library that database processes link: the C interface of velmard_client.h over
# the producer side of the transport, as a shared library (libvelmard_client.so.1) and a
# static archive (libvelmard_client.a), both position-independent so that either links into a
# database's shared-object plugin, and both needing nothing but the C library.
#
# Both are made from one relocatable object: the client's sources, compiled on their own
# without logging and with fmt inline, linked with `ld -r` together with the parts of
# libstdc++ and libgcc they use, unused sections dropped, section groups dissolved (a
# program's own copy of an inline function must not replace ours), and every symbol but the
# velmard_* functions made local (client_object.cmake). A database (C or C++, with any C++
# runtime of its own, shared or static) then sees only those functions, and neither library
# loads spdlog, fmt or libstdc++.
#
# Sanitizer builds keep a plain archive and shared library over ipc_spsc instead: their
# objects call into the sanitizer runtime, which only an executable brings.

set(velmard_client_header ${CMAKE_CURRENT_SOURCE_DIR}/src/velmard_client.h)
set(velmard_client_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/velmard_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/reconnect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/domain_socket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nb_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/encoding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/unlink_guard.cpp
  ${CMAKE_SOURCE_DIR}/mc-ring-buffer/src/producer.cpp
  ${CMAKE_SOURCE_DIR}/mc-ring-buffer/src/mmapped_memory.cpp
  ${CMAKE_SOURCE_DIR}/mc-ring-buffer/src/spsc_error.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/error.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/metric.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/metric_id.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/owned_fd.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/utf8.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/clock.cpp
  ${CMAKE_SOURCE_DIR}/metrics/src/fatal.cpp)

# The exported functions, read from the header: the roots of the link and all it exports.
file(STRINGS ${velmard_client_header} velmard_client_declarations REGEX "^[a-z_0-9 ]+\\*? ?velmard_[a-z_]+\\(")
set(velmard_client_symbols "")
foreach(declaration ${velmard_client_declarations})
  string(REGEX MATCH "velmard_[a-z_]+\\(" symbol "${declaration}")
  string(REPLACE "(" "" symbol "${symbol}")
  list(APPEND velmard_client_symbols ${symbol})
endforeach()
list(REMOVE_DUPLICATES velmard_client_symbols)
string(REPLACE ";" "\n" velmard_client_symbol_lines "${velmard_client_symbols}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/velmard_client.symbols "${velmard_client_symbol_lines}\n")

if(CMAKE_BUILD_TYPE MATCHES "^(AsanUbsan|Tsan)$")
  add_library(velmard_client SHARED src/velmard_client.cpp)
  target_link_libraries(velmard_client PRIVATE ipc_spsc velmard_warnings velmard_options)
  target_link_options(velmard_client PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/velmard_client.map)
  add_library(velmard_client_static STATIC
    $<TARGET_OBJECTS:metrics> $<TARGET_OBJECTS:mc_ring_buffer> $<TARGET_OBJECTS:ipc_spsc>)
  target_link_libraries(velmard_client_static INTERFACE spdlog::spdlog fmt::fmt Threads::Threads)
else()
  # With logging compiled out, parameters and variables that only a log line read are unused.
  # These come after the warning flags (an INTERFACE target linked after velmard_warnings):
  # clang, unlike GCC, lets a later -Wextra turn them back on.
  add_library(velmard_client_quiet INTERFACE)
  target_compile_options(velmard_client_quiet INTERFACE
    -Wno-unused-parameter -Wno-unused-variable -Wno-unused-but-set-variable)
  add_library(velmard_client_parts OBJECT ${velmard_client_sources})
  target_link_libraries(velmard_client_parts PRIVATE ipc_spsc velmard_warnings velmard_options velmard_client_quiet)
  set_target_properties(velmard_client_parts PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # No logging in a database process, fmt compiled in without std::locale (which would pull in
  # libstdc++'s whole locale machinery), statics of inline functions as weak symbols rather
  # than GNU "unique" ones (those cannot be made local), one section per function so that the
  # link keeps only what the C interface reaches.
  target_compile_options(velmard_client_parts PRIVATE
    -USPDLOG_ACTIVE_LEVEL -DSPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_OFF -UFMT_SHARED -DFMT_HEADER_ONLY
    -DFMT_STATIC_THOUSANDS_SEPARATOR=0x27 $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>
    -ffunction-sections -fdata-sections
    $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)

  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE velmard_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_eh.a
                  OUTPUT_VARIABLE velmard_libgcc_eh OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE velmard_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  # GNU ld and objcopy whatever the compiler: the object joins libstdc++'s GNU objects, and
  # lld's partial link of them is an object that GNU ld, which links the programs, refuses.
  find_program(VELMARD_GNU_LD NAMES ld.bfd ld REQUIRED)
  find_program(VELMARD_GNU_OBJCOPY NAMES objcopy REQUIRED)
  set(velmard_libc "")
  set(velmard_libc_parts libc.so.6 ld-linux-x86-64.so.2)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND velmard_libc_parts libm.so.6)  # see velmard_client's link below
  endif()
  foreach(library ${velmard_libc_parts})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND velmard_libc ${path})
  endforeach()
  list(JOIN velmard_libc "|" velmard_libc)  # one argument, whatever COMMAND_EXPAND_LISTS does
  set(velmard_client_object ${CMAKE_CURRENT_BINARY_DIR}/velmard_client_all.o)
  # __cxa_pure_virtual fills the vtables of abstract classes; it is referenced weakly, which
  # would not take it from libstdc++.a on its own.
  set(roots -u __cxa_pure_virtual)
  foreach(symbol ${velmard_client_symbols})
    list(APPEND roots -u ${symbol})
  endforeach()
  add_custom_command(
    OUTPUT ${velmard_client_object}
    COMMAND ${VELMARD_GNU_LD} -r --gc-sections --force-group-allocation ${roots} -o ${velmard_client_object}
            $<TARGET_OBJECTS:velmard_client_parts> ${velmard_libstdcxx} ${velmard_libgcc_eh} ${velmard_libgcc}
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${velmard_client_object} -DSYMBOLS=${CMAKE_CURRENT_BINARY_DIR}/velmard_client.symbols
            -DNM=${CMAKE_NM} -DOBJCOPY=${VELMARD_GNU_OBJCOPY} "-DLIBC=${velmard_libc}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/client_object.cmake
    DEPENDS velmard_client_parts $<TARGET_OBJECTS:velmard_client_parts> ${velmard_client_header}
            ${CMAKE_CURRENT_SOURCE_DIR}/client_object.cmake
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking the client library's self-contained object")
  set_source_files_properties(${velmard_client_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

  add_library(velmard_client SHARED ${velmard_client_object})
  add_library(velmard_client_static STATIC ${velmard_client_object})
  set_target_properties(velmard_client velmard_client_static PROPERTIES LINKER_LANGUAGE C)
  # Only the C library at run time: the object holds the rest.
  target_link_options(velmard_client PRIVATE -nodefaultlibs -Wl,--no-undefined -Wl,--as-needed
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/velmard_client.map)
  target_link_libraries(velmard_client PRIVATE c)
  # clang keeps fmt's std::ceil a call into libm, part of the C library but a library of its
  # own (GCC expands it inline); a program that links the archive then needs -lm as well.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_libraries(velmard_client PRIVATE m)
    target_link_libraries(velmard_client_static INTERFACE m)
    set(VELMARD_CLIENT_PC_LIBM " -lm")
  endif()
endif()

set_target_properties(velmard_client PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION 1
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/velmard_client.map
  EXPORT_NAME client)
set_target_properties(velmard_client_static PROPERTIES
  OUTPUT_NAME velmard_client POSITION_INDEPENDENT_CODE ON EXPORT_NAME client_static)
foreach(target velmard_client velmard_client_static)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/client_include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# The runtime package carries the shared object; the -dev package everything a build needs.
install(TARGETS velmard_client velmard_client_static EXPORT velmard-client-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT client_dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_dev)
install(FILES ${velmard_client_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT client_dev)

include(CMakePackageConfigHelpers)
set(velmard_client_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velmard-client)
install(EXPORT velmard-client-targets NAMESPACE velmard::
  FILE velmard-client-targets.cmake DESTINATION ${velmard_client_cmake_dir} COMPONENT client_dev)
configure_package_config_file(velmard-client-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config.cmake
  INSTALL_DESTINATION ${velmard_client_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config-version.cmake
        DESTINATION ${velmard_client_cmake_dir} COMPONENT client_dev)

# pkg-config finds the prefix from the file's own place, so the tree stays relocatable
# (cmake --install --prefix, DESTDIR, a copy elsewhere). velmard-client names the archive
# for `pkg-config --static` ahead of velmard-client-shared's shared object, which the linker
# then takes only if something is still missing (--as-needed): a static link loads nothing.
set(pc_up "..")
string(REGEX MATCHALL "/" libdir_slashes "${CMAKE_INSTALL_LIBDIR}")
foreach(slash ${libdir_slashes})
  string(APPEND pc_up "/..")
endforeach()
set(VELMARD_CLIENT_PC_PREFIX "\${pcfiledir}/../${pc_up}")
foreach(pc velmard-client velmard-client-shared)
  configure_file(${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client_dev)
endforeach()
