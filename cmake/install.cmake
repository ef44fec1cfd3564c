# What `cmake --install` puts under the prefix beside the programs: the library,
# its public headers, a CMake package, a pkg-config file and the manual pages.
include(CMakePackageConfigHelpers)

set(TIDELARK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tidelark)

install(TARGETS tidelark_core tidelark_shared EXPORT tidelarkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/tidelark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tidelarkTargets NAMESPACE tidelark:: FILE tidelarkTargets.cmake
  DESTINATION ${TIDELARK_CMAKE_DIR})
configure_package_config_file(cmake/tidelarkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tidelarkConfig.cmake
  INSTALL_DESTINATION ${TIDELARK_CMAKE_DIR})
# Before 1.0 a minor release may change the API, so only the same minor version will do.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tidelarkConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tidelarkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tidelarkConfigVersion.cmake
  DESTINATION ${TIDELARK_CMAKE_DIR})

# The .pc file finds the prefix from where it lies, so an install under any
# --prefix (or moved later) still points at its own library and headers.
set(TIDELARK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TIDELARK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH relativePrefix "/${TIDELARK_PC_DIR}" "/")
  string(REGEX REPLACE "/$" "" relativePrefix "${relativePrefix}")
  set(TIDELARK_PC_PREFIX "\${pcfiledir}/${relativePrefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TIDELARK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TIDELARK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/tidelark.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tidelark.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tidelark.pc DESTINATION ${TIDELARK_PC_DIR})

# The pages of man/, each in the section its suffix names.
install(DIRECTORY man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1")
install(DIRECTORY man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 FILES_MATCHING PATTERN "*.3")

# systemd units, with the path of the installed programs filled in at install
# time, so that --prefix holds; the user they run as, for systemd-sysusers.
set(TIDELARK_UNITS tidelark.service)
if(TARGET tidelark-nats)
  list(APPEND TIDELARK_UNITS tidelark-nats.service)
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(unitBindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(unitBindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
foreach(unit ${TIDELARK_UNITS})
  install(CODE "
    set(bindir \"${unitBindir}\")
    set(unitFile \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}\")
    message(STATUS \"Installing: \${unitFile}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${unit}.in\" \"\${unitFile}\" @ONLY)")
endforeach()
install(FILES packaging/tidelark.sysusers DESTINATION lib/sysusers.d RENAME tidelark.conf)

# Last, tell the system what came: into /usr or /usr/local, whose library
# folder the dynamic linker searches through its cache, ldconfig adds
# libtidelark.so.0.1 to that cache (else a program linked with it does not
# start); mandb indexes the pages, so that man -k (apropos) finds them. Not
# for a staged install (DESTDIR), and only as root for ldconfig.
set(tellTheSystem [[
  if("$ENV{DESTDIR}" STREQUAL "")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(TIDELARK_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
      if(uid STREQUAL "0" AND TIDELARK_LDCONFIG)
        message(STATUS "Running: ldconfig")
        execute_process(COMMAND ${TIDELARK_LDCONFIG})
      else()
        message(STATUS "Not run: ldconfig (as root: sudo ldconfig), so the loader finds libtidelark.so")
      endif()
    endif()
    find_program(TIDELARK_MANDB mandb PATHS /usr/bin /usr/sbin)
    if(TIDELARK_MANDB)
      message(STATUS "Running: mandb @manpath@")
      execute_process(COMMAND ${TIDELARK_MANDB} -q "@manpath@" OUTPUT_QUIET ERROR_QUIET)
    endif()
  endif()
]])
if(IS_ABSOLUTE "${CMAKE_INSTALL_MANDIR}")
  set(manpath "${CMAKE_INSTALL_MANDIR}")
else()
  set(manpath "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}")
endif()
string(REPLACE "@manpath@" "${manpath}" tellTheSystem "${tellTheSystem}")
install(CODE "${tellTheSystem}")
