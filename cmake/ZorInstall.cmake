# Install rules: the libraries, the public headers under include/zor/<folder>/,
# the CMake package ZorServer and the pkg-config files zor-server.pc (and
# zor-window.pc); lesson4 with its data folder only into the .deb (component
# "lesson", left out of a plain cmake --install); and the .deb itself (cpack).
include(CMakePackageConfigHelpers)

set(ZOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZorServer)
set(ZOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
get_property(_folders GLOBAL PROPERTY ZOR_FOLDERS)
get_property(_window_header GLOBAL PROPERTY ZOR_WINDOW_HEADER)

# An installed header may include only installed headers: the window's may
# also include the folders', the folders' never the window's.
set(_installed)
foreach(_folder ${_folders})
  get_property(_headers GLOBAL PROPERTY ZOR_HEADERS_${_folder})
  list(APPEND _installed ${_headers})
endforeach()
function(_zor_check_includes allowed)
  foreach(_header ${ARGN})
    file(STRINGS ${_header} _lines REGEX "^#include \"zor/")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^#include \"zor/([^\"]+)\".*" "${PROJECT_SOURCE_DIR}/\\1" _included "${_line}")
      if(NOT _included IN_LIST allowed)
        file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_header})
        message(FATAL_ERROR "${_rel} is installed but includes a header that is not: ${_line}")
      endif()
    endforeach()
  endforeach()
endfunction()
_zor_check_includes("${_installed}" ${_installed})
if(_window_header)
  _zor_check_includes("${_installed};${_window_header}" ${_window_header})
endif()

# The folder libraries and zor::server.
set(_targets zor_server)
foreach(_folder ${_folders})
  list(APPEND _targets zor_${_folder})
  get_property(_headers GLOBAL PROPERTY ZOR_HEADERS_${_folder})
  install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zor/${_folder} COMPONENT devel)
endforeach()
install(TARGETS ${_targets} EXPORT ZorServerTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT devel)
install(EXPORT ZorServerTargets NAMESPACE zor:: DESTINATION ${ZOR_CMAKE_DIR} COMPONENT devel)
if(TARGET zor_window)
  get_property(_window_folder GLOBAL PROPERTY ZOR_WINDOW_FOLDER)
  install(FILES ${_window_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zor/${_window_folder} COMPONENT devel)
  install(TARGETS zor_window EXPORT ZorServerWindowTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT devel)
  install(EXPORT ZorServerWindowTargets NAMESPACE zor:: DESTINATION ${ZOR_CMAKE_DIR} COMPONENT devel)
endif()

# The package configuration: the dependencies of the installed libraries.
get_property(_packages GLOBAL PROPERTY ZOR_PACKAGES)
set(ZOR_FIND_DEPENDENCIES "")
foreach(_package Threads ${_packages})
  string(APPEND ZOR_FIND_DEPENDENCIES "find_dependency(${_package})\n")
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZorServerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZorServerConfig.cmake INSTALL_DESTINATION ${ZOR_CMAKE_DIR})
# 0.x: every minor version may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZorServerConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZorServerConfig.cmake ${PROJECT_BINARY_DIR}/ZorServerConfigVersion.cmake
  DESTINATION ${ZOR_CMAKE_DIR} COMPONENT devel)

# pkg-config: the libraries in link order (each before those it uses). Static
# libraries carry no dependencies of their own, so there the threads library
# and Xlib are in Libs (and Requires); shared ones name them privately.
set(ZOR_PC_LIBS "")
foreach(_folder ${_folders})
  get_target_property(_type zor_${_folder} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    set(ZOR_PC_LIBS "-lzor_${_folder} ${ZOR_PC_LIBS}")
  endif()
endforeach()
get_property(ZOR_PC_REQUIRES GLOBAL PROPERTY ZOR_PKGCONFIG)
list(JOIN ZOR_PC_REQUIRES " " ZOR_PC_REQUIRES)
get_property(ZOR_PC_WINDOW_REQUIRES GLOBAL PROPERTY ZOR_WINDOW_PKGCONFIG)
list(JOIN ZOR_PC_WINDOW_REQUIRES " " ZOR_PC_WINDOW_REQUIRES)
if(BUILD_SHARED_LIBS)
  set(ZOR_PC_PUBLIC_LIBS "")
  set(ZOR_PC_PRIVATE_LIBS "-pthread")
  set(ZOR_PC_PUBLIC_REQUIRES "")
  set(ZOR_PC_PRIVATE_REQUIRES "${ZOR_PC_REQUIRES}")
  set(ZOR_PC_WINDOW_PUBLIC_REQUIRES "")
  set(ZOR_PC_WINDOW_PRIVATE_REQUIRES "${ZOR_PC_WINDOW_REQUIRES}")
else()
  set(ZOR_PC_PUBLIC_LIBS "-pthread")
  set(ZOR_PC_PRIVATE_LIBS "")
  set(ZOR_PC_PUBLIC_REQUIRES "${ZOR_PC_REQUIRES}")
  set(ZOR_PC_PRIVATE_REQUIRES "")
  set(ZOR_PC_WINDOW_PUBLIC_REQUIRES ", ${ZOR_PC_WINDOW_REQUIRES}")
  set(ZOR_PC_WINDOW_PRIVATE_REQUIRES "")
endif()
# The prefix relative to the .pc file, so that the installed tree can move.
file(RELATIVE_PATH ZOR_PC_PREFIX /prefix/${ZOR_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZOR_PC_PREFIX "${ZOR_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zor-server.pc.in ${PROJECT_BINARY_DIR}/zor-server.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zor-server.pc DESTINATION ${ZOR_PKGCONFIG_DIR} COMPONENT devel)
if(TARGET zor_window)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zor-window.pc.in ${PROJECT_BINARY_DIR}/zor-window.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zor-window.pc DESTINATION ${ZOR_PKGCONFIG_DIR} COMPONENT devel)
endif()

include(${PROJECT_SOURCE_DIR}/cmake/ZorPackage.cmake)
