# Turns the client library's relocatable object into one that shows nothing but the C
# interface, and fails the build when it would need more than the C library.
#   cmake -DOBJECT=<file> -DSYMBOLS=<exported names, one a line> -DNM=<nm> -DOBJCOPY=<objcopy>
#         "-DLIBC=<libc.so.6>|<ld-linux.so>" -P client_object.cmake
#
# 1. Symbols of GNU's "unique" binding (function-local statics of inline functions in
#    libstdc++) cannot be made local; they are made weak first.
# 2. Every defined symbol but the exported ones becomes local, so that neither a program's
#    own libstdc++ nor anything else it links meets a second definition.
# 3. `ld -r --gc-sections` turns libstdc++'s weak references to the transactional memory
#    runtime (_ITM_*, _ZGTt*) into strong ones; they are weak again, as in libstdc++.

cmake_minimum_required(VERSION 3.25)

function(symbols_of object out)
  execute_process(COMMAND ${NM} --format=posix ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

symbols_of(${OBJECT} listing)
set(unique "")
foreach(line ${listing})
  if(line MATCHES "^([^ ]+) u ")
    string(APPEND unique "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OBJECT}.unique "${unique}")
run(${OBJCOPY} --weaken-symbols=${OBJECT}.unique ${OBJECT})
run(${OBJCOPY} --keep-global-symbols=${SYMBOLS} --wildcard --weaken-symbol=_ITM_* --weaken-symbol=_ZGTt* ${OBJECT})

# What the C library and the loader define, the only ones a strong reference may name.
# __dso_handle comes with every link's start files.
set(provided __dso_handle)
string(REPLACE "|" ";" LIBC "${LIBC}")
foreach(library ${LIBC})
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${library} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX REPLACE "(@[^ ]*)? [A-Za-z] [^\n]*" "" defined "${defined}")
  string(REPLACE "\n" ";" defined "${defined}")
  list(APPEND provided ${defined})
endforeach()

file(STRINGS ${SYMBOLS} exported)
symbols_of(${OBJECT} listing)
set(foreign "")
foreach(line ${listing})
  if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
    continue()
  endif()
  set(symbol ${CMAKE_MATCH_1})
  set(type ${CMAKE_MATCH_2})
  if(type STREQUAL "U")
    if(NOT symbol IN_LIST provided AND NOT symbol STREQUAL "_GLOBAL_OFFSET_TABLE_")
      list(APPEND foreign "needs ${symbol}")
    endif()
  elseif(type MATCHES "^[A-TV-Z]$|^u$" AND NOT symbol IN_LIST exported)
    list(APPEND foreign "shows ${symbol} (${type})")
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "The client library's object is not self-contained:\n  ${foreign}")
endif()
