# The front end: `npm run build` exports web/ into web/out, and drawlark-asset-gen packs that folder
# into the asset table compiled into drawlark_host.
#
# Sets DRAWLARK_ASSET_SOURCES (the generated sources) and the target drawlark_assets.
#
# DRAWLARK_WEB_OUT (cache variable, or the environment variable of that name when CMake configures):
# an existing export folder to pack instead of building web/ (tests point it at a fixture, for example
# tests/fixtures/web-out).
#
# The same file doubles as the script that runs npm (cmake -P), so the build step stays portable.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DWEB_DIR=... -DSTAMP=... -P web.cmake
  find_program(NPM npm REQUIRED)
  # Dependencies: a clean install when node_modules is missing, an incremental one when package.json or
  # the lock file changed since this build last installed.
  set(_installed "${STAMP}.npm-install")
  set(_lock "${WEB_DIR}/package-lock.json")
  set(_install "")
  if(NOT IS_DIRECTORY "${WEB_DIR}/node_modules")
    if(EXISTS "${_lock}")
      set(_install ci)
    else()
      set(_install install)
    endif()
  elseif(NOT EXISTS "${_installed}"
         OR "${WEB_DIR}/package.json" IS_NEWER_THAN "${_installed}"
         OR (EXISTS "${_lock}" AND "${_lock}" IS_NEWER_THAN "${_installed}"))
    set(_install install --no-save)  # never rewrites package.json or the lock file
  endif()
  if(_install)
    list(JOIN _install " " _install_text)
    message(STATUS "npm ${_install_text} in ${WEB_DIR}")
    execute_process(COMMAND "${NPM}" ${_install} --no-audit --no-fund
                    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "npm ${_install_text} failed in ${WEB_DIR}")
    endif()
    file(TOUCH "${_installed}")
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${WEB_DIR}")
  endif()
  if(NOT EXISTS "${WEB_DIR}/out/index.html")
    message(FATAL_ERROR "npm run build left no out/index.html in ${WEB_DIR}")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

# The table's body is one blob pulled in by the assembler (.incbin), so the compiler never sees it.
enable_language(ASM)

set(DRAWLARK_WEB_OUT "" CACHE PATH "Existing front-end export folder to embed instead of building web/")
# The environment variable seeds the cache, so a later automatic re-run of CMake (from a shell without
# it) keeps the same choice. Go back to npm with -DDRAWLARK_WEB_OUT= .
if(NOT DRAWLARK_WEB_OUT AND NOT "$ENV{DRAWLARK_WEB_OUT}" STREQUAL "")
  set(DRAWLARK_WEB_OUT "$ENV{DRAWLARK_WEB_OUT}" CACHE PATH
      "Existing front-end export folder to embed instead of building web/" FORCE)
endif()
set(_drawlark_web_out "${DRAWLARK_WEB_OUT}")

set(_drawlark_web_dir "${CMAKE_SOURCE_DIR}/web")
set(_drawlark_generated "${CMAKE_BINARY_DIR}/generated")

if(_drawlark_web_out)
  get_filename_component(_drawlark_web_out "${_drawlark_web_out}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${_drawlark_web_out}")
    message(FATAL_ERROR "DRAWLARK_WEB_OUT is not a folder: ${_drawlark_web_out}")
  endif()
  message(STATUS "Front end: embedding the prebuilt export ${_drawlark_web_out}")
  file(GLOB_RECURSE _drawlark_web_inputs CONFIGURE_DEPENDS "${_drawlark_web_out}/*")
else()
  set(_drawlark_web_out "${_drawlark_web_dir}/out")
  set(_drawlark_web_stamp "${CMAKE_BINARY_DIR}/web-build.stamp")
  # Missing folders give empty globs; the CONFIGURE_DEPENDS checks notice files that appear later.
  file(GLOB_RECURSE _drawlark_web_sources CONFIGURE_DEPENDS
    "${_drawlark_web_dir}/app/*"
    "${_drawlark_web_dir}/lib/*"
    "${_drawlark_web_dir}/components/*"
    "${_drawlark_web_dir}/public/*"
    "${_drawlark_web_dir}/styles/*"
    "${_drawlark_web_dir}/scripts/*")
  file(GLOB _drawlark_web_top CONFIGURE_DEPENDS
    "${_drawlark_web_dir}/index.html"
    "${_drawlark_web_dir}/package.json"
    "${_drawlark_web_dir}/package-lock.json"
    "${_drawlark_web_dir}/vite.config.ts"
    "${_drawlark_web_dir}/tsconfig.json")
  add_custom_command(
    OUTPUT "${_drawlark_web_stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DWEB_DIR=${_drawlark_web_dir}" "-DSTAMP=${_drawlark_web_stamp}"
            -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS ${_drawlark_web_sources} ${_drawlark_web_top} "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Building the front end (npm run build in web/)"
    USES_TERMINAL
    VERBATIM)
  set(_drawlark_web_inputs "${_drawlark_web_stamp}")
endif()

set(DRAWLARK_ASSET_SOURCES
  "${_drawlark_generated}/assets_table.cpp"
  "${_drawlark_generated}/assets_blob.S")
add_custom_command(
  OUTPUT ${DRAWLARK_ASSET_SOURCES} "${_drawlark_generated}/assets_blob.bin"
  COMMAND drawlark-asset-gen --input "${_drawlark_web_out}" --output "${_drawlark_generated}"
  DEPENDS drawlark-asset-gen ${_drawlark_web_inputs}
  COMMENT "Packing the front end into the asset table"
  VERBATIM)
add_custom_target(drawlark_assets DEPENDS ${DRAWLARK_ASSET_SOURCES})
# The assembler does not report .incbin files as dependencies.
set_source_files_properties("${_drawlark_generated}/assets_blob.S" PROPERTIES
  OBJECT_DEPENDS "${_drawlark_generated}/assets_blob.bin")
