# Copies IN to OUT with build settings written into its text: every @NAME@ for NAME in
# NAMES ("|"-separated, each given as -DNAME=value) becomes the setting's value, and any
# other @ZARN_…@ left over is an error. Files that are not text are copied unchanged.
cmake_minimum_required(VERSION 3.25)

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
string(TOLOWER "${IN}" lower)
if(NOT lower MATCHES "\\.(html?|m?js|css|json|svg|txt)$")
  file(COPY_FILE "${IN}" "${OUT}" ONLY_IF_DIFFERENT)
  return()
endif()

file(READ "${IN}" text)
string(REPLACE "|" ";" NAMES "${NAMES}")
foreach(name IN LISTS NAMES)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "configure_text: ${name} is not set")
  endif()
  string(REPLACE "@${name}@" "${${name}}" text "${text}")
endforeach()
string(REGEX MATCH "@ZARN_[A-Z0-9_]*@" unknown "${text}")
if(unknown)
  message(FATAL_ERROR "${IN}: no build setting for ${unknown}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
