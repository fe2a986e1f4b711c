# Embeds the preview pictures of the system styles, resources/styles/*.webp, into the program.
#
# Writes, at configure time, two sources into the build tree and sets DRAWLARK_STYLE_PREVIEW_SOURCES:
#   style_previews_blob.S  one .incbin per picture (the compiler never parses the bytes)
#   style_previews.cpp     drawlark::embedded_style_preview_files(): {file name, bytes}, ordered by name
# Each picture is a configure dependency, so adding, removing or changing one re-runs this file; the
# sources are rewritten only when their text changes, and the assembler re-runs when a picture changes.
# The pictures themselves are made by hand with tools/style-previews (not at build time).

set(_drawlark_styles_dir "${CMAKE_SOURCE_DIR}/resources/styles")
set(_drawlark_styles_out "${CMAKE_BINARY_DIR}/generated")
file(GLOB _drawlark_style_files CONFIGURE_DEPENDS "${_drawlark_styles_dir}/*.webp")
list(SORT _drawlark_style_files COMPARE STRING)  # byte order of the names, as the lookup expects

set(_asm "// Generated from resources/styles/*.webp by cmake/style_previews.cmake. Do not edit.\n")
string(APPEND _asm "\t.section .rodata.drawlark_style_previews,\"a\",@progbits\n")
set(_decls "")
set(_rows "")
set(_index 0)
foreach(_file IN LISTS _drawlark_style_files)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_file}")
  get_filename_component(_name "${_file}" NAME)
  if(NOT _name MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "style preview file name must be plain ASCII (letters, digits, _ . -): ${_name}")
  endif()
  file(SIZE "${_file}" _size)
  set(_sym "drawlark_style_preview_${_index}")
  string(APPEND _asm
    "\t.globl ${_sym}\n"
    "\t.type ${_sym}, @object\n"
    "\t.balign 16\n"
    "${_sym}:\n"
    "\t.incbin \"${_file}\"\n"
    "\t.size ${_sym}, . - ${_sym}\n")
  string(APPEND _decls "extern \"C\" const std::uint8_t ${_sym}[${_size}];\n")
  string(APPEND _rows "      {\"${_name}\", std::span<const std::uint8_t>(${_sym}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _asm "\t.section .note.GNU-stack,\"\",@progbits\n")

set(_cpp "// Generated from resources/styles/*.webp by cmake/style_previews.cmake. Do not edit.\n")
string(APPEND _cpp "#include <cstdint>\n#include <span>\n#include <string_view>\n#include <utility>\n\n${_decls}\n")
string(APPEND _cpp "namespace drawlark {\n\n")
string(APPEND _cpp "using EmbeddedStylePreview = std::pair<std::string_view, std::span<const std::uint8_t>>;\n\n")
string(APPEND _cpp "std::span<const EmbeddedStylePreview> embedded_style_preview_files() {\n")
if(_index EQUAL 0)
  string(APPEND _cpp "  return {};\n")
else()
  string(APPEND _cpp "  static const EmbeddedStylePreview kFiles[] = {\n${_rows}  };\n  return kFiles;\n")
endif()
string(APPEND _cpp "}\n\n}  // namespace drawlark\n")

function(_drawlark_write_if_changed path text)
  set(_old "")
  if(EXISTS "${path}")
    file(READ "${path}" _old)
  endif()
  if(NOT _old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()
_drawlark_write_if_changed("${_drawlark_styles_out}/style_previews_blob.S" "${_asm}")
_drawlark_write_if_changed("${_drawlark_styles_out}/style_previews.cpp" "${_cpp}")

# The assembler does not report .incbin files as dependencies.
set_source_files_properties("${_drawlark_styles_out}/style_previews_blob.S" PROPERTIES
  OBJECT_DEPENDS "${_drawlark_style_files}")

set(DRAWLARK_STYLE_PREVIEW_SOURCES
  "${_drawlark_styles_out}/style_previews.cpp"
  "${_drawlark_styles_out}/style_previews_blob.S")
