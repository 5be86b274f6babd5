# Debian's build flags for the package, as dpkg-buildflags gives them with
# every hardening feature on: stack protector, fortified functions, format
# checks, read-only relocations and immediate binding (bindnow). Included by
# the top-level CMakeLists.txt before any target, for MOSSLARK_DEB_PACKAGE.
find_program(MOSSLARK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT MOSSLARK_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags is needed for the package's build flags (apt-get install dpkg-dev)")
endif()
foreach(kind CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${MOSSLARK_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE mosslark_deb_${kind}
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${mosslark_deb_CFLAGS} ${mosslark_deb_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${mosslark_deb_CXXFLAGS} ${mosslark_deb_CPPFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${mosslark_deb_LDFLAGS}")
message(STATUS "Debian build flags: ${mosslark_deb_CXXFLAGS} ${mosslark_deb_CPPFLAGS} | ${mosslark_deb_LDFLAGS}")
