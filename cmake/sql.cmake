# teevend_embed_sql: a folder's .sql files made into one header of C++
# constants in the build tree by cmake/embed_sql.cmake (see there), built
# before the library that includes it.
#   teevend_embed_sql(<header> NAMESPACE <ns> FROM <folder>
#     [STEPS files...] [FUNCTIONS files...] [QUERIES files...] [PARTS files...]
#     [GRANTS file] [DROPPED file])
# The generator, found beside this file whichever project includes it (the
# fuzz targets' build has a source folder of its own).
set(TEEVEND_EMBED_SQL ${CMAKE_CURRENT_LIST_DIR}/embed_sql.cmake)

function(teevend_embed_sql header)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAMESPACE;FROM;GRANTS;DROPPED"
                        "STEPS;FUNCTIONS;QUERIES;PARTS")
  set(files ${arg_STEPS} ${arg_FUNCTIONS} ${arg_QUERIES} ${arg_PARTS} ${arg_GRANTS} ${arg_DROPPED})
  set(args -DOUT=${header} -DNAMESPACE=${arg_NAMESPACE} -DFROM=${arg_FROM})
  foreach(list STEPS FUNCTIONS QUERIES PARTS)
    string(REPLACE ";" "|" joined "${arg_${list}}")
    list(APPEND args -D${list}=${joined})
  endforeach()
  foreach(one GRANTS DROPPED)
    if(arg_${one})
      list(APPEND args -D${one}=${arg_${one}})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${TEEVEND_EMBED_SQL}
    DEPENDS ${files} ${TEEVEND_EMBED_SQL}
    COMMENT "Embedding the SQL of ${arg_FROM}"
    VERBATIM)
endfunction()
