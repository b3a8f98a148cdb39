# Helpers shared by every module and test folder.

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velmora_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Makes the static library velmora_<name> with src/ as its include root, so
# headers are included as "<module>/<header>.hpp".
function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${M_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velmora_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  velmora_warnings(velmora_${name})
endfunction()

# velmora_test(<name> LABEL unit|integration|e2e SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest executable; every test case becomes a CTest test with the label.
function(velmora_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} velmora_testkit GTest::gmock GTest::gtest_main)
  velmora_warnings(test_${name})
  # Integration tests share the test servers' mailboxes and files: they run one
  # at a time among themselves, still in parallel with the unit tests.
  set(extra_properties)
  if(T_LABEL STREQUAL "integration")
    set(extra_properties RESOURCE_LOCK mailenv)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${extra_properties})
endfunction()
