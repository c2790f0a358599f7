# Turns a folder's .sql files into C++ constants (run by the build through
# teevend_embed_sql, cmake/sql.cmake): the programs carry their SQL in them
# and read no file at run time.
#   -DOUT=<header> -DNAMESPACE=<ns> -DFROM=<folder named in the header>
#   -DSTEPS=<a|b> -DFUNCTIONS=<a|b> -DQUERIES=<a|b> -DPARTS=<a|b>
#   -DGRANTS=<f> -DDROPPED=<f>
# (lists of files separated by "|", which a command line keeps whole; each
# but OUT, NAMESPACE and FROM may be left out).
# Each file becomes a raw string; a file that holds the raw string's end
# marker is refused. A part (parts/<name>.sql) is no statement of its own:
# it is written once and stands in each statement, step or function that
# says {{<name>}} (a part in a part too), put in as the build makes the
# header; a name no part has is refused.
cmake_minimum_required(VERSION 3.20)
foreach(list STEPS FUNCTIONS QUERIES PARTS)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(end_marker ")teevend_sql\"")
set(known_parts "")
foreach(file IN LISTS PARTS)
  get_filename_component(name "${file}" NAME_WE)
  file(READ "${file}" text)
  # Its opening comment tells of the part in its file, not in each statement.
  string(REGEX REPLACE "^(--[^\n]*\n)+" "" "part.${name}" "${text}")
  list(APPEND known_parts "${name}")
endforeach()
function(sql_literal file out)
  file(READ "${file}" text)
  # A part may hold parts of its own: a few rounds, no more (a part that
  # holds itself is refused).
  foreach(round RANGE 4)
    string(REGEX MATCHALL "{{[a-z0-9_]+}}" places "${text}")
    if(NOT places)
      break()
    elseif(round EQUAL 4)
      message(FATAL_ERROR "${file}: parts in parts too deep: ${places}")
    endif()
    list(REMOVE_DUPLICATES places)
    foreach(place IN LISTS places)
      string(REGEX REPLACE "^{{(.+)}}$" "\\1" name "${place}")
      if(NOT name IN_LIST known_parts)
        message(FATAL_ERROR "${file}: no part ${name}.sql for ${place}")
      endif()
      string(REPLACE "${place}" "${part.${name}}" text "${text}")
    endforeach()
  endforeach()
  string(FIND "${text}" "${end_marker}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} holds ${end_marker}")
  endif()
  set(${out} "R\"teevend_sql(${text})teevend_sql\"" PARENT_SCOPE)
endfunction()

set(h "// Made by cmake/embed_sql.cmake from ${FROM}: change the .sql files.\n")
string(APPEND h "#pragma once\n\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\n")

# The schema's steps: steps/0001.sql is version 1, and so on, none missing.
if(STEPS)
  set(n 0)
  set(steps "")
  foreach(file IN LISTS STEPS)
    math(EXPR n "${n} + 1")
    get_filename_component(name "${file}" NAME)
    string(LENGTH "000${n}" len)
    math(EXPR from "${len} - 4")
    string(SUBSTRING "000${n}" ${from} 4 expected)
    if(NOT name STREQUAL "${expected}.sql")
      message(FATAL_ERROR "${FROM}steps: ${name} where ${expected}.sql was expected")
    endif()
    sql_literal("${file}" literal)
    string(APPEND steps "    // ${name}\n    ${literal},\n")
  endforeach()
  string(APPEND h "// The schema's version: the number of its steps.\n")
  string(APPEND h "inline constexpr int kSchemaVersion = ${n};\n\n")
  string(APPEND h "// steps[v - 1] takes the schema from version v - 1 to v.\n")
  string(APPEND h "inline constexpr const char* steps[] = {\n${steps}};\n\n")
endif()

if(FUNCTIONS)
  set(functions "")
  foreach(file IN LISTS FUNCTIONS)
    get_filename_component(name "${file}" NAME)
    sql_literal("${file}" literal)
    string(APPEND functions "    // ${name}\n    ${literal},\n")
  endforeach()
  string(APPEND h "// The functions, in the order init makes them anew.\n")
  string(APPEND h "inline constexpr const char* functions[] = {\n${functions}};\n\n")
endif()

if(GRANTS)
  sql_literal("${GRANTS}" literal)
  string(APPEND h "// What a station's login is given, to :\"station\".\n")
  string(APPEND h "inline constexpr const char* grants = ${literal};\n\n")
endif()
if(DROPPED)
  sql_literal("${DROPPED}" literal)
  string(APPEND h "// The functions of earlier versions, dropped by every init.\n")
  string(APPEND h "inline constexpr const char* dropped = ${literal};\n\n")
endif()

string(APPEND h "// The statements the programs send, each named after its file.\n")
foreach(file IN LISTS QUERIES)
  get_filename_component(name "${file}" NAME_WE)
  sql_literal("${file}" literal)
  string(APPEND h "inline constexpr const char* ${name} = ${literal};\n")
endforeach()
string(APPEND h "\n}  // namespace ${NAMESPACE}\n")

# Written only when it changed, so that an unchanged header rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL h)
  file(WRITE "${OUT}" "${h}")
endif()
