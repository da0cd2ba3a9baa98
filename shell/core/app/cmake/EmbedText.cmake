# okno_embed_texts(TARGET <lib> NAMESPACE <ns> HEADER <include name> TEXTS <symbol> <file> ...)
#   Makes the static library <lib> whose generated header <include name>
#   declares, for every pair, `extern const std::string_view ns::symbol;`
#   holding the file's bytes (constant data of the program). Regenerated when
#   a file changes.
include_guard(GLOBAL)

function(okno_embed_texts)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_text.cmake)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;NAMESPACE;HEADER" "TEXTS")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}_generated)
  set(pairs "")
  set(files "")
  list(LENGTH arg_TEXTS n)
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
  add_library(${arg_TARGET} STATIC ${gen}/${arg_TARGET}.cpp ${gen}/include/${arg_HEADER})
  target_include_directories(${arg_TARGET} PUBLIC ${gen}/include)
endfunction()
