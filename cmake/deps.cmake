# Third-party libraries: Debian packages on Linux (scripts/install-deps); on Windows the static
# libraries scripts/windows-deps cross-builds into HL_WIN_PREFIX (see cmake/mingw-w64.cmake).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(WIN32)
  if(NOT HL_WIN_PREFIX OR NOT EXISTS ${HL_WIN_PREFIX}/.complete)
    message(FATAL_ERROR "HL_WIN_PREFIX must name a complete cache of scripts/windows-deps")
  endif()
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
if(WIN32)
  # ICU's static libraries are named sicu*; its data is the archive copied beside the programs.
  foreach(part uc i18n)
    set(lib uc)
    if(part STREQUAL i18n)
      set(lib in)
    endif()
    add_library(ICU::${part} STATIC IMPORTED)
    set_target_properties(ICU::${part} PROPERTIES IMPORTED_LOCATION ${HL_WIN_PREFIX}/lib/libsicu${lib}.a
      INTERFACE_INCLUDE_DIRECTORIES ${HL_WIN_PREFIX}/include INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
  endforeach()
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${HL_WIN_PREFIX}/lib/libsicudt.a advapi32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 gdi32 advapi32 user32)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ${HL_WIN_PREFIX}/lib/libz.a ws2_32 crypt32 secur32 bcrypt advapi32)
  find_package(Boost 1.81 REQUIRED)
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
  # Nothing links libuuid any more; the name stays for the targets that list it.
  add_library(PkgConfig::UUID INTERFACE IMPORTED)
else()
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
endif()
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# Configuration files may use TOML 1.1 (newlines and trailing commas in inline tables, \xHH and
# \e escapes, times without seconds). toml++ reads those only when built with its newer-syntax
# switch, which the packaged shared library is not: it is used header-only with the switch on,
# in every program alike (hl-sync reads the server's file too).
set_target_properties(PkgConfig::TOMLPP PROPERTIES
  INTERFACE_COMPILE_OPTIONS ""
  INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_ENABLE_UNRELEASED_FEATURES=1"
  INTERFACE_LINK_LIBRARIES ""
  INTERFACE_LINK_OPTIONS "")
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
if(HL_BUILD_TESTS OR HL_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(HL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(WIN32)
  # One folder for every program and test program, with the files they read beside them:
  # ICU's data archive and the time-zone database.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  file(GLOB HL_ICU_DATA ${HL_WIN_PREFIX}/share/icu/icudt*.dat)
  file(COPY ${HL_ICU_DATA} ${HL_WIN_PREFIX}/share/tzdata DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
