# Removes the files that the last `cmake --install` from this build directory
# put in place, as its install_manifest.txt lists them, below DESTDIR when
# it is set, as for the install; the directories stay, since other software
# may use them.
#
#   cmake -DMANIFEST=<build>/install_manifest.txt -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build directory")
endif()
file(STRINGS "${MANIFEST}" keslo_installed)
foreach(keslo_listed IN LISTS keslo_installed)
  set(keslo_file "$ENV{DESTDIR}${keslo_listed}")
  if(EXISTS "${keslo_file}" OR IS_SYMLINK "${keslo_file}")
    message(STATUS "Removing: ${keslo_file}")
    file(REMOVE "${keslo_file}")
    if(EXISTS "${keslo_file}" OR IS_SYMLINK "${keslo_file}")
      message(FATAL_ERROR "${keslo_file} could not be removed")
    endif()
  else()
    message(STATUS "Already gone: ${keslo_file}")
  endif()
endforeach()
