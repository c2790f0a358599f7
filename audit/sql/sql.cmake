# The audit database's SQL (audit/sql/), TEEVEND.DB's, made into the header
# audit/sql_text.h in the build tree (cmake/sql.cmake) as audit_sql::<name>;
# included by the top CMakeLists.txt, whose teevend_audit compiles it in.
#
# steps/NNNN.sql: one file a version of the record's schema, each ending in
# the PRAGMA user_version it brings the record to; 0001.sql makes a new
# record. Never changed once released: a new version is a new file,
# numbered next.
file(GLOB TEEVEND_AUDIT_SQL_STEPS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/steps/*.sql)
list(SORT TEEVEND_AUDIT_SQL_STEPS)
# queries/<name>.sql: the statements run against the record.
file(GLOB TEEVEND_AUDIT_SQL_QUERIES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/queries/*.sql)
list(SORT TEEVEND_AUDIT_SQL_QUERIES)
# parts/<name>.sql: pieces written once that queries put in as {{<name>}};
# the registry's queries use them too, for what both databases answer alike.
file(GLOB TEEVEND_AUDIT_SQL_PARTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/parts/*.sql)
list(SORT TEEVEND_AUDIT_SQL_PARTS)

set(TEEVEND_AUDIT_SQL_HEADER ${CMAKE_BINARY_DIR}/generated/audit/sql_text.h)
teevend_embed_sql(${TEEVEND_AUDIT_SQL_HEADER} NAMESPACE teevend::audit_sql FROM audit/sql/
  STEPS ${TEEVEND_AUDIT_SQL_STEPS} QUERIES ${TEEVEND_AUDIT_SQL_QUERIES}
  PARTS ${TEEVEND_AUDIT_SQL_PARTS})
