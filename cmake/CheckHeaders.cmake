# okno_check_headers(<target>...): compiles each public header of each target
# (<source dir>/include/*/*.hpp) alone, with only the include paths the target
# passes on to its users. A header that includes a layer its library does not
# link PUBLIC, or that leans on includes of its own users, fails the build.
function(okno_check_headers)
  foreach(target ${ARGN})
    get_target_property(dir ${target} SOURCE_DIR)
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/include/*/*.hpp)
    set(sources)
    foreach(header ${headers})
      file(RELATIVE_PATH rel ${dir}/include ${header})
      string(MAKE_C_IDENTIFIER ${rel} id)
      set(src ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
      file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${rel}\"\n")
      list(APPEND sources ${src})
    endforeach()
    add_library(${target}_header_check OBJECT ${sources})
    target_link_libraries(${target}_header_check PRIVATE ${target})
  endforeach()
endfunction()
