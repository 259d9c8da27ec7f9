# Programs beside the benchmarks: the load generator and the demo client (clients of the
# collector through the client library).
add_executable(velmard-loadgen ${CMAKE_CURRENT_SOURCE_DIR}/loadgen.cpp)
target_link_libraries(velmard-loadgen PRIVATE ipc_spsc CLI11::CLI11 velmard_warnings velmard_options)
add_executable(velmard-demo-client ${CMAKE_CURRENT_SOURCE_DIR}/demo_client.cpp)
target_link_libraries(velmard-demo-client PRIVATE ipc_spsc CLI11::CLI11 velmard_warnings velmard_options)
# The UDP load of the side-by-side comparison with other statsd servers (bench/compare.py).
add_executable(velmard-udp-blast ${CMAKE_CURRENT_SOURCE_DIR}/udp_blast.cpp)
target_link_libraries(velmard-udp-blast PRIVATE CLI11::CLI11 Threads::Threads velmard_warnings velmard_options)
# The aggregator's resident memory at its bounds (README, "Bounds and memory ceiling").
add_executable(aggregator_memory ${CMAKE_CURRENT_SOURCE_DIR}/aggregator_memory.cpp)
target_link_libraries(aggregator_memory PRIVATE velmard_server velmard_warnings velmard_options)
