# SQL front end: scanner, generated parser, query lists and dispatch.
find_package(BISON 3.0 REQUIRED)
BISON_TARGET(vesk_yacc ${CMAKE_CURRENT_LIST_DIR}/vesk_yacc.y
             ${CMAKE_CURRENT_BINARY_DIR}/vesk_yacc.cpp
             DEFINES_FILE ${CMAKE_CURRENT_BINARY_DIR}/vesk_yacc.h
             COMPILE_FLAGS "-Wall -Werror")

set(SQL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vesk_lex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vesk_proc.cpp
    ${BISON_vesk_yacc_OUTPUTS})

list(APPEND ENGINE_SOURCES ${SQL_SOURCES})

vesk_gtest(NAME sql_front_test
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sql_front_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/tests/sql_test_doubles.cpp
                   ${SQL_SOURCES}
                   ${CMAKE_CURRENT_LIST_DIR}/field_value.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/engine_env.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/packet_io.cpp
           LIBS vesk_fdio)
target_include_directories(sql_front_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                                                  ${CMAKE_CURRENT_BINARY_DIR})
# Both targets list the generated parser; letting veskd's objects generate it
# first keeps two bison runs from writing the same files at once.
add_dependencies(sql_front_test engine_objs)

vesk_gtest(NAME sql_wire_test SANDBOX
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sql_wire_test.cpp
           LIBS vesk_testsupport vesk_packet
           DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(sql_wire_test veskd)
