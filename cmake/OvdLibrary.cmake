# ovd_library(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
#
# One static library per subsystem folder, named ovd_<NAME>, built from every
# .cpp in the calling folder except the *_test.cpp files. The *_test.cpp files
# of the folder become one GoogleTest program, registered with CTest as
# unit.<NAME>. DEPS states who this layer may depend on.
function(ovd_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(ovd_${name} STATIC ${srcs})
    target_include_directories(ovd_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ovd_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    # A folder whose code has not landed yet: nothing to build, nothing to link.
    add_library(ovd_${name} INTERFACE)
    target_include_directories(ovd_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ovd_${name} INTERFACE ${A_DEPS})
  endif()
  if(OVD_BUILD_TESTS AND tests)
    add_executable(ovd_${name}_tests ${tests})
    target_link_libraries(ovd_${name}_tests PRIVATE ovd_${name} ${A_TEST_DEPS}
                          GTest::gtest_main GTest::gmock)
    add_test(NAME unit.${name} COMMAND ovd_${name}_tests)
    set_tests_properties(unit.${name} PROPERTIES
      ENVIRONMENT "OVD_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 300)
  endif()
endfunction()
