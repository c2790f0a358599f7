# Turns the registry's .sql files into C++ constants (run by the build, see
# registry/sql/CMakeLists.txt): the programs carry their SQL in them and read
# no file at run time.
#   -DOUT=<header> -DSTEPS=<a|b> -DFUNCTIONS=<a|b> -DGRANTS=<f> -DDROPPED=<f>
#   -DQUERIES=<a|b>
# (lists of files separated by "|", which a command line keeps whole).
# Each file becomes a raw string; a file that holds the raw string's end
# marker is refused.
foreach(list STEPS FUNCTIONS QUERIES)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(end_marker ")teevend_sql\"")
function(sql_literal file out)
  file(READ "${file}" text)
  string(FIND "${text}" "${end_marker}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} holds ${end_marker}")
  endif()
  set(${out} "R\"teevend_sql(${text})teevend_sql\"" PARENT_SCOPE)
endfunction()

set(h "// Made by registry/sql/embed.cmake from registry/sql/: change the .sql files.\n")
string(APPEND h "#pragma once\n\n#include <cstddef>\n\nnamespace teevend::sql {\n\n")

# The schema's steps: steps/0001.sql is version 1, and so on, none missing.
set(n 0)
set(steps "")
foreach(file IN LISTS STEPS)
  math(EXPR n "${n} + 1")
  get_filename_component(name "${file}" NAME)
  string(LENGTH "000${n}" len)
  math(EXPR from "${len} - 4")
  string(SUBSTRING "000${n}" ${from} 4 expected)
  if(NOT name STREQUAL "${expected}.sql")
    message(FATAL_ERROR "registry/sql/steps: ${name} where ${expected}.sql was expected")
  endif()
  sql_literal("${file}" literal)
  string(APPEND steps "    // ${name}\n    ${literal},\n")
endforeach()
if(n EQUAL 0)
  message(FATAL_ERROR "registry/sql/steps holds no step")
endif()
string(APPEND h "// The schema's version: the number of its steps.\n")
string(APPEND h "inline constexpr int kSchemaVersion = ${n};\n\n")
string(APPEND h "// steps[v - 1] takes the schema from version v - 1 to v.\n")
string(APPEND h "inline constexpr const char* steps[] = {\n${steps}};\n\n")

set(functions "")
foreach(file IN LISTS FUNCTIONS)
  get_filename_component(name "${file}" NAME)
  sql_literal("${file}" literal)
  string(APPEND functions "    // ${name}\n    ${literal},\n")
endforeach()
string(APPEND h "// The functions, in the order init makes them anew.\n")
string(APPEND h "inline constexpr const char* functions[] = {\n${functions}};\n\n")

sql_literal("${GRANTS}" literal)
string(APPEND h "// What a station's login is given, to :\"station\".\n")
string(APPEND h "inline constexpr const char* grants = ${literal};\n\n")
sql_literal("${DROPPED}" literal)
string(APPEND h "// The functions of earlier versions, dropped by every init.\n")
string(APPEND h "inline constexpr const char* dropped = ${literal};\n\n")

string(APPEND h "// The statements the programs send, each named after its file.\n")
foreach(file IN LISTS QUERIES)
  get_filename_component(name "${file}" NAME_WE)
  sql_literal("${file}" literal)
  string(APPEND h "inline constexpr const char* ${name} = ${literal};\n")
endforeach()
string(APPEND h "\n}  // namespace teevend::sql\n")

# Written only when it changed, so that an unchanged header rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL h)
  file(WRITE "${OUT}" "${h}")
endif()
