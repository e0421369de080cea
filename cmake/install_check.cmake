# Installs the build into a scratch prefix and checks that the installed kbo-release
# runs and prints the project's version. Called by the test "cmake_install" with
# -DBUILD=<build folder> -DPREFIX=<scratch prefix> -DVERSION=<project version>.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(program KeltoBrimleOskavane.exe kbo-release)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "${program} was not installed into ${PREFIX}/bin")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/kbo-release" --version OUTPUT_VARIABLE printed RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT printed STREQUAL "kbo-release ${VERSION}\n")
  message(FATAL_ERROR "the installed kbo-release --version printed \"${printed}\" (exit ${ran})")
endif()
file(REMOVE_RECURSE "${PREFIX}")
