# The registry's SQL (registry/sql/), made into the header
# registry/sql_text.h in the build tree (cmake/sql.cmake); included by the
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
# parts/<name>.sql: pieces written once that queries put in as {{<name>}};
# the audit's too (audit/sql/parts/), for what both databases answer alike.
file(GLOB TEEVEND_SQL_PARTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/parts/*.sql
  ${CMAKE_CURRENT_LIST_DIR}/../../audit/sql/parts/*.sql)
list(SORT TEEVEND_SQL_PARTS)

set(TEEVEND_SQL_HEADER ${CMAKE_BINARY_DIR}/generated/registry/sql_text.h)
teevend_embed_sql(${TEEVEND_SQL_HEADER} NAMESPACE teevend::sql FROM registry/sql/
  STEPS ${TEEVEND_SQL_STEPS} FUNCTIONS ${TEEVEND_SQL_FUNCTIONS} QUERIES ${TEEVEND_SQL_QUERIES}
  PARTS ${TEEVEND_SQL_PARTS}
  GRANTS ${CMAKE_CURRENT_LIST_DIR}/grants.sql DROPPED ${CMAKE_CURRENT_LIST_DIR}/dropped.sql)
