# Fails the build when the client library's object would need more than the C library: every
# symbol it leaves undefined must come from libc or the dynamic loader.
#   cmake -DOBJECT=<file> -DNM=<nm> -P check_client_object.cmake
execute_process(COMMAND ${NM} --undefined-only --format=posix ${OBJECT}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" undefined "${undefined}")
set(foreign "")
foreach(line ${undefined})
  # "name U" is a strong reference; weak ones ("name w") may stay unresolved.
  if(NOT line MATCHES "^([^ ]+) U")
    continue()
  endif()
  set(symbol ${CMAKE_MATCH_1})
  # C++ (_Z), fmt or spdlog names, the C++ runtime's or the unwinder's (_Unwind, __cxa,
  # __gxx) would have to come from a library beyond libc.
  if(symbol MATCHES "^(_Z|_Unwind|__cxa_(allocate|throw|begin|end|rethrow|get|guard)|__gxx|fmt|spdlog)")
    list(APPEND foreign ${symbol})
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "The client library's object needs symbols beyond the C library:\n  ${foreign}")
endif()
