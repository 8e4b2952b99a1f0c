# lesson4 and its data folder, for the .deb only: the program in
# lib/zor-server/ with the folder "data" beside it (where it looks, through
# /proc/self/exe, which a link does not change) and bin/lesson4 a link to it.
# The component "lesson" is left out of a plain cmake --install.
set(ZOR_LESSON_DIR lib/zor-server)
if(TARGET lesson4)
  file(RELATIVE_PATH _libdir /prefix/${ZOR_LESSON_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(lesson4 PROPERTIES INSTALL_RPATH "$ORIGIN/${_libdir}")
  install(TARGETS lesson4 RUNTIME DESTINATION ${ZOR_LESSON_DIR} COMPONENT lesson EXCLUDE_FROM_ALL)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/data DESTINATION ${ZOR_LESSON_DIR}
          COMPONENT lesson EXCLUDE_FROM_ALL)
  file(RELATIVE_PATH _program /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${ZOR_LESSON_DIR}/lesson4)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  file(CREATE_LINK ${_program} ${PROJECT_BINARY_DIR}/package/lesson4 SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/package/lesson4 DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT lesson EXCLUDE_FROM_ALL)
endif()

# cpack -G DEB (in a release build): one package with the libraries, the
# headers, the package files and lesson4.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zor-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.x server framework in C++20, and its demo lesson4")
set(CPACK_PACKAGE_DESCRIPTION
    "${PROJECT_DESCRIPTION} for Linux: its libraries, headers, CMake package ZorServer and "
    "pkg-config files zor-server and zor-window, and lesson4, the demo program, in "
    "/usr/lib/zor-server with its data folder.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "ZOR Server developers <zor-server@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/" "${PROJECT_BINARY_DIR};${PROJECT_NAME};lesson;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Depends: what lesson4 (and shared libraries) load, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++, cmake, pkg-config, libx11-dev")
include(CPack)
