# The libraries of a Windows cross-build, all from Debian packages: nlohmann-json, {fmt}
# (header-only) and CLI11 from their headers, cpp-httplib from the single header of its
# source package (scripts/build-windows fetches it), zlib from libz-mingw-w64-dev and
# GoogleTest built from /usr/src/googletest (which names its targets GTest::…). They get the target names the native build
# finds, so that the rest of the build is the same on both.
set(CORVANE_HTTPLIB_DIR "" CACHE PATH "Folder holding cpp-httplib's single header httplib.h")
if(NOT EXISTS "${CORVANE_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "httplib.h not found in CORVANE_HTTPLIB_DIR='${CORVANE_HTTPLIB_DIR}' (scripts/build-windows fetches it)")
endif()

# Only these header folders of the host are seen, never the rest of /usr/include.
set(staged ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${staged})
foreach(dir nlohmann fmt CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${staged}/${dir} SYMBOLIC)
endforeach()

function(corvane_header_library name dir)
  add_library(${name} INTERFACE IMPORTED)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()
corvane_header_library(nlohmann_json::nlohmann_json ${staged})
corvane_header_library(CLI11::CLI11 ${staged})
corvane_header_library(fmt::fmt ${staged})
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
corvane_header_library(corvane_httplib ${CORVANE_HTTPLIB_DIR})
set_property(TARGET corvane_httplib PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)

set(ZLIB_LIBRARY ${CMAKE_FIND_ROOT_PATH}/lib/libz.a CACHE FILEPATH "static zlib of libz-mingw-w64-dev")
find_package(ZLIB REQUIRED)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
