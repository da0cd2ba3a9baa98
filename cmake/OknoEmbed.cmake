# CMake functions that compile files into the program. Include with
# `include(OknoEmbed)` wherever they are used (the root puts this folder on
# CMAKE_MODULE_PATH). They name the generator tools (okno_embed_dir,
# okno_icon_pixels, built in tools/) and okno_assets as targets, which CMake
# resolves when it generates, so the order of the directories does not matter.
#
# okno_embed_directory(TARGET <lib> DIR <dir> FUNCTION <ns::name>
#                      [HEADER <include name>] [DEPENDS <files or targets>...])
#   Makes the static library <lib> (linking okno_assets) that defines
#   `okno::EmbeddedFileTable ns::name()` holding every file under <dir>.
#   The declaration is in the generated header <include name> (default
#   "<lib>.hpp"), on <lib>'s public include path. Sources are generated in the
#   build tree. The table is rebuilt when a DEPENDS file changes; when <dir> is
#   produced by a custom target, name both the target and its stamp file (the
#   stamp alone then tracks it: the files' names change from build to build).
#   Without DEPENDS, the files under <dir> at configure time are tracked.
#
# okno_embed_icon(TARGET <lib> PNG <file> SYMBOL <ns::name> [HEADER <include name>])
#   Makes the static library <lib> that defines the PNG's pixels as RGBA
#   (8-bit, not premultiplied, rows top to bottom):
#   `extern const std::uint8_t ns::name[ns::name_size]` with the constants
#   name_width, name_height and name_size, declared in the generated header
#   <include name> (default "<lib>.hpp").
#
# okno_embed_texts(TARGET <lib> NAMESPACE <ns> HEADER <include name> TEXTS <symbol> <file> ...)
#   Makes the static library <lib> whose generated header <include name>
#   declares, for every pair, `extern const std::string_view ns::symbol;`
#   holding the file's bytes (constant data of the program). Regenerated when
#   a file changes.
include_guard(GLOBAL)

# For the functions below: stops the configure when one of the named
# arguments is missing, and defaults HEADER to <TARGET>.hpp.
macro(_okno_embed_require fn)
  foreach(required ${ARGN})
    if(NOT arg_${required})
      message(FATAL_ERROR "${fn}: ${required} is required")
    endif()
  endforeach()
  if(NOT arg_HEADER)
    set(arg_HEADER ${arg_TARGET}.hpp)
  endif()
endmacro()

# The static library of the source and header generated into gen.
macro(_okno_embed_library gen)
  add_library(${arg_TARGET} STATIC ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER})
  target_include_directories(${arg_TARGET} PUBLIC ${gen}/include)
endmacro()

function(okno_embed_directory)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;DIR;FUNCTION;HEADER" "DEPENDS")
  _okno_embed_require(okno_embed_directory TARGET DIR FUNCTION)
  get_filename_component(dir "${arg_DIR}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}_generated)
  set(deps ${arg_DEPENDS})
  if(NOT arg_DEPENDS AND IS_DIRECTORY "${dir}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND deps ${files})
  endif()
  add_custom_command(
    OUTPUT ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER}
    COMMAND okno_embed_dir ${dir} ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER}
            ${arg_FUNCTION} ${arg_HEADER}
    DEPENDS okno_embed_dir ${deps}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  _okno_embed_library(${gen})
  target_link_libraries(${arg_TARGET} PUBLIC okno_assets)
endfunction()

function(okno_embed_icon)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;PNG;SYMBOL;HEADER" "")
  _okno_embed_require(okno_embed_icon TARGET PNG SYMBOL)
  get_filename_component(png "${arg_PNG}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}_generated)
  add_custom_command(
    OUTPUT ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER}
    COMMAND okno_icon_pixels ${png} ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER}
            ${arg_SYMBOL} ${arg_HEADER}
    DEPENDS okno_icon_pixels ${png}
    COMMENT "Decoding ${png}"
    VERBATIM)
  _okno_embed_library(${gen})
endfunction()

function(okno_embed_texts)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/okno_embed_texts_step.cmake)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;NAMESPACE;HEADER" "TEXTS")
  _okno_embed_require(okno_embed_texts TARGET NAMESPACE HEADER TEXTS)
  list(LENGTH arg_TEXTS n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "okno_embed_texts: TEXTS takes <symbol> <file> pairs")
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}_generated)
  set(pairs "")
  set(files "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET arg_TEXTS ${i} symbol)
    list(GET arg_TEXTS ${j} file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND pairs "${symbol}=${file}")
    list(APPEND files "${file}")
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(
    OUTPUT ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER}
    COMMAND ${CMAKE_COMMAND} -DPAIRS=${pairs_arg} -DNAMESPACE=${arg_NAMESPACE}
            -DOUT_CPP=${gen}/${arg_TARGET}.cpp -DOUT_HPP=${gen}/include/${arg_HEADER}
            -DHEADER=${arg_HEADER} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Embedding texts for ${arg_TARGET}"
    VERBATIM)
  _okno_embed_library(${gen})
endfunction()
