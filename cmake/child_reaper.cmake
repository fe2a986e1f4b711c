# The reaper stage of child processes (src/providers/child_reaper.c), a small program of its own,
# embedded byte for byte into the providers layer: child_process.cpp runs it from a memory file, so
# it is found wherever the program lies. It is built without the sanitizers: it runs once for each
# child and only waits. Its own options replace the project's, so it maps the checkout's path itself:
# the compiler cache then hits in a clone at any path.
#
# Sets DRAWLARK_CHILD_REAPER_SOURCES: a generated C file whose kChildReaper bytes are the program.
# The file is written at build time from the built program, so the compiler cache sees the bytes.
add_executable(drawlark-child-reaper src/providers/child_reaper.c)
set_property(TARGET drawlark-child-reaper PROPERTY COMPILE_OPTIONS -O2 -Wall -Wextra -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
set_property(TARGET drawlark-child-reaper PROPERTY LINK_OPTIONS -s)
set_target_properties(drawlark-child-reaper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

set(_reaper_blob "${CMAKE_BINARY_DIR}/generated/child_reaper_blob.c")
add_custom_command(
  OUTPUT ${_reaper_blob}
  COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:drawlark-child-reaper> -DOUT=${_reaper_blob}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_child_reaper.cmake
  DEPENDS drawlark-child-reaper ${CMAKE_SOURCE_DIR}/cmake/embed_child_reaper.cmake
  COMMENT "Embedding the child reaper stage")
set(DRAWLARK_CHILD_REAPER_SOURCES ${_reaper_blob})
