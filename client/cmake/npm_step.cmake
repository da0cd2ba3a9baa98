# Runs one step of the client build with the shared client/node_modules guarded
# by a file lock, so builds in several build directories never run `npm ci`
# while another one is installing, building or testing.
#
#   cmake -DSTEP=ci|build|test|lint -DCLIENT_DIR=<client> -DNPM=<npm> -DNPX=<npx>
#         [-DOUT_DIR=<dist>] [-DSTAMP=<file touched on success>] -P npm_step.cmake
#
# `ci` reinstalls node_modules only when package-lock.json differs from the one
# the last install used (its hash is kept in node_modules); `build`, `test` and
# `lint` make the same check first.
cmake_minimum_required(VERSION 3.25)

foreach(var STEP CLIENT_DIR NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_step.cmake: ${var} is not set")
  endif()
endforeach()

set(lock_file "${CLIENT_DIR}/.npm-step.lock")
file(LOCK "${lock_file}" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "client: cannot lock ${lock_file}: ${lock_result}")
endif()

file(SHA256 "${CLIENT_DIR}/package-lock.json" lock_hash)
set(installed_mark "${CLIENT_DIR}/node_modules/.tikora-lock-sha256")
set(installed_hash "")
if(EXISTS "${installed_mark}")
  file(READ "${installed_mark}" installed_hash)
  string(STRIP "${installed_hash}" installed_hash)
endif()
if(NOT installed_hash STREQUAL lock_hash)
  message(STATUS "client: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${CLIENT_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "client: npm ci failed (${rc})")
  endif()
  file(WRITE "${installed_mark}" "${lock_hash}\n")
endif()

if(STEP STREQUAL "build")
  execute_process(COMMAND "${NPX}" --no vite build --outDir "${OUT_DIR}" --emptyOutDir
                  WORKING_DIRECTORY "${CLIENT_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "client: vite build failed (${rc})")
  endif()
elseif(STEP STREQUAL "test")
  execute_process(COMMAND "${NPM}" test WORKING_DIRECTORY "${CLIENT_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "client: unit tests failed (${rc})")
  endif()
elseif(STEP STREQUAL "lint")
  execute_process(COMMAND "${NPM}" run lint WORKING_DIRECTORY "${CLIENT_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "client: lint failed (${rc})")
  endif()
elseif(NOT STEP STREQUAL "ci")
  message(FATAL_ERROR "npm_step.cmake: unknown STEP '${STEP}'")
endif()

if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
