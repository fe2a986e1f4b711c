# Runs cmake/check_layers.cmake against small trees, each with one fault, and a clean tree:
#   cmake -DCHECKER=<check_layers.cmake> -DWORK=<scratch folder> -DNINJA=<ninja> -DCXX=<compiler> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(_failures "")

# Writes the files of a tree: pairs of path (under src/) and text, with "^" for ";" (a list item
# cannot hold one).
function(write_tree root)
  file(REMOVE_RECURSE "${root}")
  set(_args ${ARGN})
  list(LENGTH _args _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _args ${_i} _path)
    list(GET _args ${_j} _text)
    string(REPLACE "^" ";" _text "${_text}")
    file(WRITE "${root}/src/${_path}" "${_text}\n")
  endforeach()
endfunction()

# The include pass over one tree: `expected` is a fault text the check must print, or "" for a
# tree it must pass.
function(expect_sources name expected)
  set(_root "${WORK}/${name}")
  write_tree("${_root}" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${_root}/src -DSTAMP=${_root}/stamp -P ${CHECKER}
                  RESULT_VARIABLE _status ERROR_VARIABLE _err OUTPUT_VARIABLE _out)
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  if(expected STREQUAL "")
    if(NOT _status EQUAL 0 OR NOT EXISTS "${_root}/stamp")
      list(APPEND _failures "${name}: a clean tree failed: ${_err}")
    endif()
  elseif(_status EQUAL 0)
    list(APPEND _failures "${name}: passed, expected \"${expected}\"")
  else()
    string(FIND "${_err}" "${expected}" _at)
    if(_at EQUAL -1)
      list(APPEND _failures "${name}: expected \"${expected}\" in: ${_err}")
    endif()
  endif()
  set(_failures "${_failures}" PARENT_SCOPE)
endfunction()

# A clean tree: a command reaches services, app and models; a service its own sub-folder and the
# database; an include beside the file.
expect_sources(clean ""
  commands/shots.cpp "#include \"commands/shots.h\"\n#include \"services/video/clips.h\"\n#include <vector>"
  commands/shots.h "#include \"app/command.h\"\n#include \"models/shot.h\""
  services/video/clips.cpp "#include \"clips.h\"\n#include \"services/video/clips_db.h\"\n#include \"db/sql.h\"\n#include <SQLiteCpp/Statement.h>\nSQLite::Statement* s^"
  services/video/clips.h "#include <string>")
# Each fault in a file of its own tree.
expect_sources(angled_db "src/commands/video.cpp: commands/ may not include db/sql.h"
  commands/video.cpp "#include <db/sql.h>")
expect_sources(relative_db "src/commands/area/video.cpp: relative include ../../db/sql.h (write it from src/: db/sql.h)"
  commands/area/video.cpp "#include \"../../db/sql.h\"")
expect_sources(relative_db_layer "src/commands/area/video.cpp: commands/ may not include ../../db/sql.h"
  commands/area/video.cpp "#include \"../../db/sql.h\"")
expect_sources(sqlite_type "src/commands/video.cpp: commands/ may not use SQLite types"
  commands/video.cpp "#include \"services/video.h\"\nvoid f(SQLite::Statement& row)^")
expect_sources(sqlite_header "src/host/media.cpp: host/ may not include <SQLiteCpp/Statement.h>"
  host/media.cpp "#include <SQLiteCpp/Statement.h>")
expect_sources(row_readers "src/app/core.cpp: app/ may not include the database header models/rows.h"
  app/core.cpp "#include \"models/rows.h\"")
expect_sources(private_service "src/commands/projects.cpp: commands/ may not include the database header services/projects/list_db.h"
  commands/projects.cpp "#include \"services/projects/list_db.h\"")
expect_sources(sub_folder_layer "src/services/video/merge.cpp: services/ may not include host/http_server.h"
  services/video/merge.cpp "#include \"host/http_server.h\"")

# The dependency pass: a command that reaches a database header through a public service header,
# compiled for real by ninja with the compiler's dependency output; beside it a clean command.
set(_root "${WORK}/reach")
write_tree("${_root}"
  commands/bad.cpp "#include \"services/public.h\"\nint bad() { return kValue^ }"
  commands/good.cpp "#include \"services/clean.h\"\nint good() { return kClean^ }"
  services/public.h "#pragma once\n#include \"services/inner_db.h\""
  services/inner_db.h "#pragma once\n#include \"db/sql.h\""
  services/clean.h "#pragma once\ninline constexpr int kClean = 2^"
  db/sql.h "#pragma once\ninline constexpr int kValue = 1^")
file(WRITE "${_root}/build/build.ninja"
"rule cxx
  command = ${CXX} -I${_root}/src -MD -MF $out.d -c $in -o $out
  deps = gcc
  depfile = $out.d
build obj/src/commands/bad.cpp.o: cxx ${_root}/src/commands/bad.cpp
build obj/src/commands/good.cpp.o: cxx ${_root}/src/commands/good.cpp
")
execute_process(COMMAND ${NINJA} -C ${_root}/build RESULT_VARIABLE _built OUTPUT_QUIET)
if(NOT _built EQUAL 0)
  list(APPEND _failures "reach: the fixture did not compile")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DNINJA=${NINJA} -DBUILD_DIR=${_root}/build -DSTAMP=${_root}/stamp
                        -P ${CHECKER}
                RESULT_VARIABLE _status ERROR_VARIABLE _err)
string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
foreach(_reached "src/commands/bad.cpp reaches ${_root}/src/services/inner_db.h"
                 "src/commands/bad.cpp reaches ${_root}/src/db/sql.h")
  string(FIND "${_err}" "${_reached}" _at)
  if(_status EQUAL 0 OR _at EQUAL -1)
    list(APPEND _failures "reach: expected \"${_reached}\" in: ${_err}")
  endif()
endforeach()
string(FIND "${_err}" "good.cpp" _good)
if(NOT _good EQUAL -1)
  list(APPEND _failures "reach: the clean command was reported: ${_err}")
endif()
# With the bad command gone from the build, the pass succeeds.
file(WRITE "${_root}/build/build.ninja"
"rule cxx
  command = ${CXX} -I${_root}/src -MD -MF $out.d -c $in -o $out
  deps = gcc
  depfile = $out.d
build obj/src/commands/good.cpp.o: cxx ${_root}/src/commands/good.cpp
")
execute_process(COMMAND ${NINJA} -C ${_root}/build -t cleandead OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} -DNINJA=${NINJA} -DBUILD_DIR=${_root}/build -DSTAMP=${_root}/stamp
                        -P ${CHECKER}
                RESULT_VARIABLE _status ERROR_VARIABLE _err)
if(NOT _status EQUAL 0)
  list(APPEND _failures "reach: a clean build failed: ${_err}")
endif()

if(_failures)
  list(JOIN _failures "\n  " _text)
  message(FATAL_ERROR "layer check:\n  ${_text}")
endif()
message(STATUS "layer check: every case as expected")
