# The Windows build's libraries: what tools/windows-deps.sh cross-built into its cache,
# under the target names the POSIX build gets from pkg-config and the find modules, so
# the subsystems link the same names on both systems.

# Windows 10 and later: every interface the platform layer calls exists there.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

set(deps "${KBO_WINDOWS_DEPS}")
foreach(lib libsodium.a libcurl.a libsicuuc.a libsicudt.a)
  if(NOT EXISTS "${deps}/lib/${lib}")
    message(FATAL_ERROR "${deps}/lib/${lib} is missing: run tools/windows-deps.sh first")
  endif()
endforeach()

function(kbo_imported name)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${deps}/include"
    INTERFACE_LINK_LIBRARIES "${ARG_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

kbo_imported(PkgConfig::SODIUM LIBS "${deps}/lib/libsodium.a;ssp" DEFINES SODIUM_STATIC)
kbo_imported(PkgConfig::CURL LIBS "${deps}/lib/libcurl.a;bcrypt;advapi32;crypt32;ws2_32" DEFINES CURL_STATICLIB)
# ICU's common library with a data library that holds only the UTS 46 tables.
kbo_imported(PkgConfig::ICU LIBS "${deps}/lib/libsicuuc.a;${deps}/lib/libsicudt.a" DEFINES U_STATIC_IMPLEMENTATION)
# The single-header cpp-httplib over Winsock, without TLS (the local server is plain HTTP).
kbo_imported(PkgConfig::HTTPLIB LIBS "ws2_32")
kbo_imported(nlohmann_json::nlohmann_json)
# Header-only Asio over Winsock; AcceptEx and its helpers come from mswsock.
kbo_imported(asio::asio LIBS "ws2_32;mswsock" DEFINES ASIO_STANDALONE ASIO_NO_DEPRECATED)
# OpenSSL serves only the tests' TLS server and certificate authority on Windows.
if(EXISTS "${deps}/lib/libcrypto.a")
  kbo_imported(OpenSSL::Crypto LIBS "${deps}/lib/libcrypto.a;ws2_32;crypt32;user32;advapi32")
  kbo_imported(OpenSSL::SSL LIBS "${deps}/lib/libssl.a;OpenSSL::Crypto")
  set(KBO_TEST_TLS ON)
else()
  set(KBO_TEST_TLS OFF)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(KBO_TESTS)
  enable_testing()
  # GoogleTest from Debian's source package, built for Windows inside this build tree.
  set(KBO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KBO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gmock gtest_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  include(GoogleTest)
endif()
