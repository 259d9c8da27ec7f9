# The client library that database processes link: the C interface of velmard_client.h over
# the producer side of the transport, as a shared library (libvelmard_client.so.1, exporting
# only the velmard_* functions) and a static archive (libvelmard_client.a), both
# position-independent so that either links into a database's shared-object plugin.

add_library(velmard_client SHARED src/velmard_client.cpp)
target_link_libraries(velmard_client PRIVATE ipc_spsc velmard_warnings velmard_options)
target_include_directories(velmard_client INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/client_include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_options(velmard_client PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/velmard_client.map
  -Wl,--exclude-libs,ALL -Wl,--as-needed
  # A sanitizer runtime is linked into executables only, so only a plain build can check here.
  $<$<NOT:$<CONFIG:AsanUbsan,Tsan>>:-Wl,--no-undefined>)
set_target_properties(velmard_client PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION 1
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/velmard_client.map
  EXPORT_NAME client)

# The archive holds the objects of every library below the client, so a program links it
# alone (plus the system libraries that the pkg-config file and the package config name).
add_library(velmard_client_static STATIC
  $<TARGET_OBJECTS:metrics> $<TARGET_OBJECTS:mc_ring_buffer> $<TARGET_OBJECTS:ipc_spsc>)
set_target_properties(velmard_client_static PROPERTIES
  OUTPUT_NAME velmard_client LINKER_LANGUAGE CXX POSITION_INDEPENDENT_CODE ON
  EXPORT_NAME client_static)
target_include_directories(velmard_client_static INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/client_include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(velmard_client_static INTERFACE spdlog::spdlog fmt::fmt Threads::Threads rt)

install(TARGETS velmard_client velmard_client_static EXPORT velmard-client-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT client
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
install(FILES src/velmard_client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT client)

include(CMakePackageConfigHelpers)
set(velmard_client_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velmard-client)
install(EXPORT velmard-client-targets NAMESPACE velmard::
  FILE velmard-client-targets.cmake DESTINATION ${velmard_client_cmake_dir} COMPONENT client)
configure_package_config_file(velmard-client-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config.cmake
  INSTALL_DESTINATION ${velmard_client_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velmard-client-config-version.cmake
        DESTINATION ${velmard_client_cmake_dir} COMPONENT client)

# pkg-config finds the prefix from the file's own place, so the tree stays relocatable
# (cmake --install --prefix, DESTDIR, a copy elsewhere).
set(pc_up "..")
string(REGEX MATCHALL "/" libdir_slashes "${CMAKE_INSTALL_LIBDIR}")
foreach(slash ${libdir_slashes})
  string(APPEND pc_up "/..")
endforeach()
set(VELMARD_CLIENT_PC_PREFIX "\${pcfiledir}/../${pc_up}")
configure_file(velmard-client.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velmard-client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmard-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client)
