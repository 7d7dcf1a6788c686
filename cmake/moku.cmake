# Helpers shared by every source folder: one library target per folder, a
# common precompiled header, warnings (as errors where asked), and unit tests
# gathered into one moku_unittest binary.

# Off by default so that someone who only builds a release is not stopped by a
# newer compiler's new warning; `make` and CI turn it on.
option(MOKU_WERROR "treat compiler warnings as errors" OFF)

add_library(moku_options INTERFACE)
# GCC 12 reports false maybe-uninitialized positives through std::optional at -O2,
# and counts members left to their defaults in designated initializers as missing.
target_compile_options(moku_options INTERFACE -Wall -Wextra
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  -Wno-missing-field-initializers $<$<BOOL:${MOKU_WERROR}>:-Werror>)
target_compile_definitions(moku_options INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW)
target_include_directories(moku_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(moku_options INTERFACE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

# The heavy third-party headers, parsed once per build instead of per file.
add_library(moku_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(moku_pch PUBLIC moku_options)
target_precompile_headers(moku_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)

set_property(GLOBAL PROPERTY MOKU_TEST_SOURCES "")
set_property(GLOBAL PROPERTY MOKU_LIBRARIES "")

# moku_library(NAME <target suffix> SOURCES ... DEPS ...)
# Source folders call it once. Their tests join moku_unittest by name, so none
# can be left out: every *_test.cpp, and testing.cpp where a folder's test
# support has code of its own.
function(moku_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(moku_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(moku_${ARG_NAME} PUBLIC moku_options ${ARG_DEPS})
  target_precompile_headers(moku_${ARG_NAME} REUSE_FROM moku_pch)
  set_property(GLOBAL APPEND PROPERTY MOKU_LIBRARIES moku_${ARG_NAME})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/testing.cpp)
  set_property(GLOBAL APPEND PROPERTY MOKU_TEST_SOURCES ${tests})
endfunction()
