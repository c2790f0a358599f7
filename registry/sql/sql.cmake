# The registry's SQL (registry/sql/), made into the header
# registry/sql_text.h in the build tree by embed.cmake; included by the
# top CMakeLists.txt, whose teevend_registry compiles it in.
#
# steps/NNNN.sql: one file a version of the schema, run once by the init
# that upgrades past it, never changed once released; a new version is a new
# file, numbered next. The glob finds it; the version is their number.
file(GLOB TEEVEND_SQL_STEPS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/steps/*.sql)
list(SORT TEEVEND_SQL_STEPS)
# functions/<name>.sql: made anew by every init, in this order (a function
# comes after those its SQL body names). A new function: its file, and its
# name here.
set(TEEVEND_SQL_FUNCTIONS
  ms_time ms_of refuse is_ticket is_token ticket_balls check_claim contact check_station keyed
  record_double_use touch held_in_archive claim withdraw range_refuses deliver_claim reconcile
  double_uses_untold double_use_told set_aside add_events
  draw_made draw end_draw deliver_draw)
list(TRANSFORM TEEVEND_SQL_FUNCTIONS REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/functions/\\1.sql")
# queries/<name>.sql: the statements the programs send, as sql::<name>.
file(GLOB TEEVEND_SQL_QUERIES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/queries/*.sql)
list(SORT TEEVEND_SQL_QUERIES)
set(TEEVEND_SQL_GRANTS ${CMAKE_CURRENT_LIST_DIR}/grants.sql)
set(TEEVEND_SQL_DROPPED ${CMAKE_CURRENT_LIST_DIR}/dropped.sql)

set(TEEVEND_SQL_HEADER ${CMAKE_BINARY_DIR}/generated/registry/sql_text.h)
set(sql_files ${TEEVEND_SQL_STEPS} ${TEEVEND_SQL_FUNCTIONS} ${TEEVEND_SQL_QUERIES}
  ${TEEVEND_SQL_GRANTS} ${TEEVEND_SQL_DROPPED})
string(REPLACE ";" "|" sql_steps "${TEEVEND_SQL_STEPS}")
string(REPLACE ";" "|" sql_functions "${TEEVEND_SQL_FUNCTIONS}")
string(REPLACE ";" "|" sql_queries "${TEEVEND_SQL_QUERIES}")
add_custom_command(OUTPUT ${TEEVEND_SQL_HEADER}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TEEVEND_SQL_HEADER} -DSTEPS=${sql_steps}
          -DFUNCTIONS=${sql_functions} -DQUERIES=${sql_queries}
          -DGRANTS=${TEEVEND_SQL_GRANTS} -DDROPPED=${TEEVEND_SQL_DROPPED}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${sql_files} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the registry's SQL"
  VERBATIM)
