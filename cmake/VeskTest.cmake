# vesk_gtest(NAME <name> SOURCES <src...> [LIBS <lib...>] [SANDBOX] [ETC <dir>]
#            [ENV <VAR=value...>] [DEFINES <def...>])
#
# Builds one GoogleTest binary and registers it with CTest. SANDBOX runs it in
# private namespaces (net, mount, uts, pid, a private /dev and /tmp) so that it
# may start daemons on the machine-wide port numbers and socket paths without
# touching the host's, with the users and name service of tests/fixtures/etc
# in place of the machine's. ETC names a folder whose passwd, group, shadow,
# hosts or services files are bound over /etc's instead.
set(VESK_SANDBOX ${CMAKE_CURRENT_LIST_DIR}/../tests/support/sandbox)
get_filename_component(VESK_SANDBOX ${VESK_SANDBOX} ABSOLUTE)

function(vesk_gtest)
    cmake_parse_arguments(T "SANDBOX" "NAME;ETC" "SOURCES;LIBS;ENV;DEFINES" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    if(T_DEFINES)
        target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
    endif()
    set(cmd $<TARGET_FILE:${T_NAME}>)
    if(T_SANDBOX)
        set(wrap ${VESK_SANDBOX})
        if(T_ETC)
            list(APPEND wrap --etc ${T_ETC})
        endif()
        set(cmd ${wrap} -- ${cmd})
    endif()
    add_test(NAME ${T_NAME} COMMAND ${cmd})
    set(env
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87"
        ${T_ENV})
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()
