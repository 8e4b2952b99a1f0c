# The framework's libraries and what their installation needs to know of them.
#
#   zor_folder(<folder> [<lower folder> ...] [LINK <target> ...]
#              [PACKAGE <package> ...] [PKGCONFIG <module> ...] [APART])
#
# makes the library zor_<folder> (zor::<folder>) from every .cpp of the folder
# (an interface library while it has none), linked to zor_<lower folder> for
# each folder named and to the LINK targets. PACKAGE packages are found here
# and again, with find_dependency, by the installed package configuration;
# PKGCONFIG modules are required by zor-server.pc. APART keeps the folder out
# of zor::server. A folder's public headers are its .h files except those
# whose first line says "// Internal to ...": those are not installed, and an
# installed header may not include one. Adding a folder is one line, e.g.
#
#   zor_folder(tls sockets LINK OpenSSL::SSL PACKAGE OpenSSL PKGCONFIG openssl)

# Properties the install rules read: the folders in the order registered
# (each after those it links), their public headers, the packages and
# pkg-config modules the installed libraries need.
define_property(GLOBAL PROPERTY ZOR_FOLDERS BRIEF_DOCS "framework folders" FULL_DOCS "in layer order")

function(_zor_public_headers out)
  set(_public)
  foreach(_header ${ARGN})
    file(STRINGS ${_header} _first LIMIT_COUNT 1)
    if(NOT _first MATCHES "^// Internal to ")
      list(APPEND _public ${_header})
    endif()
  endforeach()
  set(${out} ${_public} PARENT_SCOPE)
endfunction()

# The library zor_<name> from the given sources, with the include prefix, the
# language level and the soname every framework library has.
function(_zor_library name export_name sources links)
  if(sources)
    add_library(zor_${name} ${sources})
    set(_scope PUBLIC)
    set_target_properties(zor_${name} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    get_target_property(_type zor_${name} TYPE)
    # A shared library must not lean on symbols of a library it does not
    # link: that would be a layer reaching upwards (the sanitizer runtimes
    # are linked into programs only, so the check is off there).
    if(_type STREQUAL "SHARED_LIBRARY" AND ZOR_SANITIZE STREQUAL "")
      target_link_options(zor_${name} PRIVATE -Wl,--no-undefined)
    endif()
    # Installed, the shared libraries find each other beside themselves.
    set_target_properties(zor_${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    add_library(zor_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(zor_${name} ${_scope}
    $<BUILD_INTERFACE:${ZOR_BUILD_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(zor_${name} ${_scope} cxx_std_20)
  target_link_libraries(zor_${name} ${_scope} ${links})
  set_target_properties(zor_${name} PROPERTIES EXPORT_NAME ${export_name})
  add_library(zor::${export_name} ALIAS zor_${name})
endfunction()

function(zor_folder folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "APART" "" "LINK;PACKAGE;PKGCONFIG")
  foreach(_package ${arg_PACKAGE})
    find_package(${_package} REQUIRED)
  endforeach()
  file(GLOB _src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  foreach(_unit ${ZOR_UNITS_APART})
    list(REMOVE_ITEM _src ${PROJECT_SOURCE_DIR}/${_unit}.cpp)
    list(REMOVE_ITEM _headers ${PROJECT_SOURCE_DIR}/${_unit}.h)
  endforeach()
  set(_links)
  foreach(_lower ${arg_UNPARSED_ARGUMENTS})
    list(APPEND _links zor_${_lower})
  endforeach()
  _zor_library(${folder} ${folder} "${_src}" "${_links};${arg_LINK}")
  _zor_public_headers(_public ${_headers})
  set_property(GLOBAL APPEND PROPERTY ZOR_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY ZOR_HEADERS_${folder} ${_public})
  set_property(GLOBAL APPEND PROPERTY ZOR_PACKAGES ${arg_PACKAGE})
  set_property(GLOBAL APPEND PROPERTY ZOR_PKGCONFIG ${arg_PKGCONFIG})
  if(NOT arg_APART)
    set_property(GLOBAL APPEND PROPERTY ZOR_SERVER_FOLDERS ${folder})
  endif()
endfunction()

#   zor_window(<unit> [<lower folder> ...] [LINK <target> ...] [PKGCONFIG <module> ...])
# The window target zor_window (zor::window) from <unit>.cpp and <unit>.h,
# installed with its own package file and pkg-config file.
function(zor_window unit)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK;PKGCONFIG")
  set(_links)
  foreach(_lower ${arg_UNPARSED_ARGUMENTS})
    list(APPEND _links zor_${_lower})
  endforeach()
  _zor_library(window window ${PROJECT_SOURCE_DIR}/${unit}.cpp "${_links};${arg_LINK}")
  get_filename_component(_folder ${unit} DIRECTORY)
  set_property(GLOBAL PROPERTY ZOR_WINDOW_HEADER ${PROJECT_SOURCE_DIR}/${unit}.h)
  set_property(GLOBAL PROPERTY ZOR_WINDOW_FOLDER ${_folder})
  set_property(GLOBAL PROPERTY ZOR_WINDOW_PKGCONFIG ${arg_PKGCONFIG})
endfunction()

# zor_server (zor::server): every folder library not registered APART.
function(zor_server_target)
  get_property(_folders GLOBAL PROPERTY ZOR_SERVER_FOLDERS)
  add_library(zor_server INTERFACE)
  foreach(_folder ${_folders})
    target_link_libraries(zor_server INTERFACE zor_${_folder})
  endforeach()
  set_target_properties(zor_server PROPERTIES EXPORT_NAME server)
  add_library(zor::server ALIAS zor_server)
endfunction()

# The lesson's library from the folder's sources, on the whole framework.
function(zor_lesson_library folder)
  file(GLOB _src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  add_library(zor_${folder} STATIC ${_src})
  target_link_libraries(zor_${folder} PUBLIC zor_server)
endfunction()
