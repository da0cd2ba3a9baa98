# Build-time step: writes the copyright file of the program in Debian's
# machine-readable format (copyright-format 1.0): the project's licence, then
# one paragraph with the licence text and the bundled modules of each package
# in the client bundle (the client build's own list, bundle-licences.json),
# then each native library compiled into the program (from the SPDX lines of
# its headers).
#
#   cmake -DOUTPUT=<file> -DLICENSE_FILE=<LICENSE> -DBUNDLE=<bundle-licences.json>
#         -DUPSTREAM_NAME=<name> -DCONTACT=<name <address>>
#         -DNATIVE=<name|version|header dir|url>[,...] -P write_copyright.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OUTPUT LICENSE_FILE BUNDLE UPSTREAM_NAME CONTACT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_copyright.cmake: ${var} is not set")
  endif()
endforeach()

# A text as the continuation lines of a field: each line indented by one
# space, an empty line written as " .".
function(continuation out text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

# A list of lines as a multi-line field value (first line after the name).
function(field_lines out)
  string(JOIN "\n " value ${ARGN})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

file(READ "${LICENSE_FILE}" project_licence)
# The permission text of the MIT licence: the LICENSE file after its
# copyright line.
string(REGEX REPLACE "^.*Copyright[^\n]*\n+" "" mit_text "${project_licence}")
string(REGEX MATCH "Copyright[^\n]*" project_copyright "${project_licence}")
continuation(project_text "${project_licence}")

set(out "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${UPSTREAM_NAME}
Upstream-Contact: ${CONTACT}
Comment: Written when the program is built. The program embeds its web client,
 built from the client's own sources and the modules of the npm packages
 below; the native libraries below are compiled into it.

Files: *
Copyright: ${project_copyright}
License: MIT
${project_text}
")

file(READ "${BUNDLE}" bundle)
string(JSON count LENGTH "${bundle}" packages)
if(count EQUAL 0)
  message(FATAL_ERROR "write_copyright.cmake: ${BUNDLE} lists no package")
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  foreach(key name version license repository licenseText licenseTextFrom)
    string(JSON ${key} GET "${bundle}" packages ${i} ${key})
  endforeach()
  string(JSON notice ERROR_VARIABLE no_notice GET "${bundle}" packages ${i} noticeText)  # null: ""
  foreach(list copyright modules)
    string(JSON n LENGTH "${bundle}" packages ${i} ${list})
    set(${list} "")
    if(n GREATER 0)
      math(EXPR n "${n} - 1")
      foreach(j RANGE ${n})
        string(JSON item GET "${bundle}" packages ${i} ${list} ${j})
        list(APPEND ${list} "${item}")
      endforeach()
    endif()
  endforeach()
  if(NOT copyright)
    message(FATAL_ERROR "write_copyright.cmake: ${name} names no copyright holder")
  endif()
  field_lines(copyright_field ${copyright})
  field_lines(module_lines ${modules})
  set(from "")
  if(NOT licenseTextFrom STREQUAL name)
    set(from " Its licence text is that of ${licenseTextFrom}, from the same repository.\n")
  endif()
  continuation(text "${licenseText}")
  string(APPEND out "
Files: client/node_modules/${name}/*
Copyright: ${copyright_field}
License: ${license}
${text}
Comment: ${name} ${version}, ${repository}
 Bundled in the embedded client (paths below client/):
 ${module_lines}
${from}")
  if(NOT notice STREQUAL "" AND NOT notice MATCHES "-NOTFOUND$")
    continuation(notice_text "${notice}")
    string(APPEND out " .\n Its NOTICE file:\n${notice_text}\n")
  endif()
endforeach()

# Native libraries compiled into the program: the copyright holders and the
# licence from the SPDX lines of the headers.
string(REPLACE "," ";" native_list "${NATIVE}")
foreach(entry IN LISTS native_list)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  list(GET fields 2 headers)
  list(GET fields 3 url)
  file(GLOB_RECURSE header_files "${headers}/*")
  set(copyright "")
  set(licences "")
  foreach(header IN LISTS header_files)
    file(STRINGS "${header}" lines ENCODING UTF-8 REGEX "SPDX-(FileCopyrightText|License-Identifier):")
    foreach(line IN LISTS lines)
      if(line MATCHES "SPDX-FileCopyrightText: *(.*)$")
        list(APPEND copyright "${CMAKE_MATCH_1}")
      elseif(line MATCHES "SPDX-License-Identifier: *(.*)$")
        list(APPEND licences "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES copyright)
  list(REMOVE_DUPLICATES licences)
  if(NOT copyright OR NOT licences STREQUAL "MIT")
    message(FATAL_ERROR "write_copyright.cmake: the headers of ${name} in ${headers} give copyright "
                        "'${copyright}' and licences '${licences}'; only MIT is written here")
  endif()
  list(SORT copyright)
  field_lines(copyright_field ${copyright})
  list(TRANSFORM copyright PREPEND "Copyright (c) ")
  string(JOIN "\n" notice ${copyright})
  continuation(text "${notice}\n\n${mit_text}")
  get_filename_component(dir_name "${headers}" NAME)
  string(APPEND out "
Files: ${dir_name}/*
Copyright: ${copyright_field}
License: MIT
${text}
Comment: ${name} ${version}, ${url}
 Its headers (${headers}) are compiled into the program.
")
endforeach()

file(WRITE "${OUTPUT}" "${out}")
