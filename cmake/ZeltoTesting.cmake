# zelto_add_test(<name> SOURCES <files...> LIBS <libs...> [BED])
# One ctest entry per test binary. BED marks tests that need root or network namespaces;
# they carry the label "bed" so the sanitizer pass can leave them out (ctest -LE bed).
function(zelto_add_test name)
  cmake_parse_arguments(T "BED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zelto_test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELTO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests that run the programs find them through these macros.
  foreach(exe_pair "zelto-agent;ZELTO_AGENT_EXE" "DDNS;ZELTO_DDNS_EXE")
    list(GET exe_pair 0 exe)
    list(GET exe_pair 1 macro)
    if(TARGET ${exe})
      target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${exe}>")
      add_dependencies(${name} ${exe})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${name})
  if(T_BED)
    set_tests_properties(${name} PROPERTIES LABELS "bed" TIMEOUT 600 RUN_SERIAL TRUE)
  else()
    set_tests_properties(${name} PROPERTIES LABELS "unit" TIMEOUT 300)
  endif()
endfunction()

# Shared test fixtures (tests/support).
add_library(zelto_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/bed.cpp)
target_include_directories(zelto_test_support PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zelto_test_support PUBLIC zelto_common GTest::gtest)
