# Programs beside the benchmarks: the load generator and the demo client (clients of the
# collector through the client library).
add_executable(velmard-loadgen ${CMAKE_CURRENT_SOURCE_DIR}/loadgen.cpp)
target_link_libraries(velmard-loadgen PRIVATE ipc_spsc CLI11::CLI11 velmard_warnings velmard_options)
add_executable(velmard-demo-client ${CMAKE_CURRENT_SOURCE_DIR}/demo_client.cpp)
target_link_libraries(velmard-demo-client PRIVATE ipc_spsc CLI11::CLI11 velmard_warnings velmard_options)
