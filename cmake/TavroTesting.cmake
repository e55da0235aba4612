find_package(GTest REQUIRED)

# tavro_add_test(NAME LABEL SOURCES... [LIBS ...])
# One executable per area; LABEL is unit (no server), session (scripted loopback
# servers) or live (real servers that the test starts on 127.0.0.1).
function(tavro_add_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600
    ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
