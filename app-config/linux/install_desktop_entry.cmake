# Install-time step (included by cmake_install.cmake): writes the desktop
# entry with Exec naming the installed program, then installs it. Runs when
# the prefix is known (`cmake --install --prefix`, CPack's /usr); DESTDIR is
# honoured by file(INSTALL).
#   TIKORA_ENTRY_TEMPLATE  the .desktop.in file (@TIKORA_EXEC@ is replaced)
#   TIKORA_ENTRY_STAGE     a folder of the build tree for the written entry
#   TIKORA_BINDIR, TIKORA_DATADIR  install directories below the prefix
set(program "${CMAKE_INSTALL_PREFIX}/${TIKORA_BINDIR}/tikora")
# Exec quoting (Desktop Entry Specification): "%" is doubled; a path with a
# reserved character is quoted with \ before " ` $ and \; then the value's
# own escaping doubles every \.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" TIKORA_EXEC "${exec}")

string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
get_filename_component(name "${TIKORA_ENTRY_TEMPLATE}" NAME_WLE)
set(entry "${TIKORA_ENTRY_STAGE}/${prefix_key}/${name}")
configure_file("${TIKORA_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TIKORA_DATADIR}/applications" TYPE FILE FILES "${entry}")
