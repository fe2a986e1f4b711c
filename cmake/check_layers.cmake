# Checks that each layer of src/ uses only what it may: its own folder and the layers below it, with
# no SQL above the services. Two passes, each run by the build (cmake -P):
#
#   cmake -DSRC_DIR=<src> -DSTAMP=<file> -P check_layers.cmake
#       reads every include line of src/ (sub-folders of a layer belong to it): quoted, angled and
#       relative includes of our own layers, outside headers a layer may not use, the database's
#       private headers above the services, and SQLite types named above the services;
#   cmake -DNINJA=<ninja> -DBUILD_DIR=<build> -DSTAMP=<file> -P check_layers.cmake
#       after commands/, app/ and host/ are compiled: reads the compiler's dependency records (ninja's
#       deps log) and fails when one of their translation units reaches a database header, however
#       many headers lie in between.

cmake_minimum_required(VERSION 3.25)

set(_layers base db models providers services app commands host)
# What each layer may include of ours, besides itself.
set(_allowed_base "")
set(_allowed_db base)
set(_allowed_models base db)
set(_allowed_providers base db models)
set(_allowed_services base db models providers)
set(_allowed_app base models providers services)
set(_allowed_commands base models providers services app)
set(_allowed_host base models providers services app)
# Outside headers a layer may not include (regular expressions on the include's path).
set(_sql "^(SQLiteCpp/|sqlite3\\.h)")
set(_forbidden_app "${_sql}")
set(_forbidden_commands "${_sql}")
set(_forbidden_host "${_sql}")
set(_forbidden_base "^(SQLiteCpp/|sqlite3\\.h|httplib\\.h|gtk/|webkit2/|vips/)")
set(_forbidden_providers "^(httplib\\.h|gtk/|webkit2/)")
set(_forbidden_services "^(httplib\\.h|gtk/|webkit2/)")
# Headers of the lower layers that only the database code uses: the row readers of the records and
# the services' own database headers (<name>_db.h, in any sub-folder).
set(_db_private "^(models/rows\\.h|services/(.*/)?[^/]*_db\\.h)$")
# The layers above the services: no database header, SQLite type or private header reaches them.
set(_above_services app commands host)

# ---- the dependency records of the compiled translation units ----------------------------------
if(DEFINED NINJA)
  # -n: only read the logs (no recompaction of a log that another ninja writes).
  execute_process(
    COMMAND ${NINJA} -n -C ${BUILD_DIR} -t deps
    OUTPUT_FILE ${BUILD_DIR}/layer-deps.txt
    RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "ninja -t deps failed (${_status})")
  endif()
  # Only the record lines and the dependencies that matter are read.
  file(STRINGS ${BUILD_DIR}/layer-deps.txt _lines
       REGEX "(^[^ ].*: #deps|SQLiteCpp/|sqlite3\\.h|src/db/|src/models/rows\\.h|_db\\.h)")
  set(_faults "")
  set(_object "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([^ ].*): #deps .*\\((VALID|STALE)\\)")
      set(_object "")
      set(_record "${CMAKE_MATCH_1}")
      # CMakeFiles/<target>.dir/src/<layer>/[sub-folders/]<file>.cpp.o
      if(CMAKE_MATCH_2 STREQUAL "VALID" AND _record MATCHES "(^|/)src/(app|commands|host)/(.*)\\.o$")
        set(_object "src/${CMAKE_MATCH_2}/${CMAKE_MATCH_3}")
      endif()
    elseif(_object)
      string(STRIP "${_line}" _dep)
      # Paths as the compiler gave them: absolute, or relative to the build folder.
      if(_dep MATCHES "(SQLiteCpp/|(^|/)sqlite3\\.h$|(^|/)src/db/|(^|/)src/models/rows\\.h$|(^|/)src/services/(.*/)?[^/]*_db\\.h$)")
        list(APPEND _faults "${_object} reaches ${_dep}")
      endif()
    endif()
  endforeach()
  if(_faults)
    list(REMOVE_DUPLICATES _faults)
    list(JOIN _faults "\n  " _text)
    message(FATAL_ERROR "database headers reached above the services (a header between passes them on):\n  ${_text}")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

# ---- the include lines -------------------------------------------------------------------------
set(_faults "")
foreach(_layer IN LISTS _layers)
  file(GLOB_RECURSE _files "${SRC_DIR}/${_layer}/*.h" "${SRC_DIR}/${_layer}/*.cpp")
  list(FIND _above_services "${_layer}" _above)
  foreach(_file IN LISTS _files)
    get_filename_component(_dir "${_file}" DIRECTORY)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _includes)
      string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _m "${_line}")
      set(_path "${CMAKE_MATCH_1}")
      # Where the include lands under src/, if it is ours: a relative path from the file's folder,
      # a path from src/ (quoted or angled), or a quoted name beside the file.
      set(_ours "")
      if(_path MATCHES "^\\.\\.?/")
        get_filename_component(_abs "${_path}" ABSOLUTE BASE_DIR "${_dir}")
        file(RELATIVE_PATH _ours "${SRC_DIR}" "${_abs}")
        if(_ours MATCHES "^\\.\\./")
          set(_ours "")  # outside src/ (a generated table of tools/, say)
        else()
          list(APPEND _faults "${_file}: relative include ${_path} (write it from src/: ${_ours})")
        endif()
      elseif(_path MATCHES "^([a-z_]+)/" AND CMAKE_MATCH_1 IN_LIST _layers)
        set(_ours "${_path}")
      elseif(_line MATCHES "\"" AND EXISTS "${_dir}/${_path}")
        file(RELATIVE_PATH _ours "${SRC_DIR}" "${_dir}/${_path}")
      endif()
      if(_ours MATCHES "^([a-z_]+)/")
        set(_target "${CMAKE_MATCH_1}")
        if(NOT _target STREQUAL _layer)
          list(FIND _allowed_${_layer} "${_target}" _ok)
          if(_ok EQUAL -1)
            list(APPEND _faults "${_file}: ${_layer}/ may not include ${_path}")
          endif()
        endif()
        if(NOT _above EQUAL -1 AND _ours MATCHES "${_db_private}")
          list(APPEND _faults "${_file}: ${_layer}/ may not include the database header ${_path}")
        endif()
      elseif(DEFINED _forbidden_${_layer} AND _path MATCHES "${_forbidden_${_layer}}")
        list(APPEND _faults "${_file}: ${_layer}/ may not include <${_path}>")
      endif()
    endforeach()
    if(NOT _above EQUAL -1)
      file(STRINGS "${_file}" _sqlite_uses REGEX "SQLite::")
      if(_sqlite_uses)
        list(APPEND _faults "${_file}: ${_layer}/ may not use SQLite types")
      endif()
    endif()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "includes across layers:\n  ${_text}")
endif()
file(TOUCH "${STAMP}")
