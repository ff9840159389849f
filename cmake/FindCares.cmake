# Finds c-ares (Debian: libc-ares-dev) and makes the imported target
# c-ares::cares, the name c-ares's own CMake package gives it. Cares_FOUND
# says whether it was found; CARES_INCLUDE_DIR and CARES_LIBRARY may be set
# to a build of its own (the Windows build's, made static).
find_path(CARES_INCLUDE_DIR ares.h)
find_library(CARES_LIBRARY cares)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Cares REQUIRED_VARS CARES_LIBRARY CARES_INCLUDE_DIR)
if(Cares_FOUND AND NOT TARGET c-ares::cares)
  add_library(c-ares::cares UNKNOWN IMPORTED)
  set_target_properties(c-ares::cares PROPERTIES IMPORTED_LOCATION "${CARES_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CARES_INCLUDE_DIR}")
  if(WIN32)
    # Linked static, with what it calls of Windows (the name servers from
    # the IP helper, the registry).
    set_target_properties(c-ares::cares PROPERTIES INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB
      INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi;advapi32")
  endif()
endif()
