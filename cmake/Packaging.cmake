# Installing keslo and packaging it for Debian.
#
#   cmake --install build [--prefix DIR]        (DESTDIR is honoured)
#   cmake --build build --target uninstall      removes what the last install put in place
#   cpack --config build/CPackConfig.cmake -G DEB
#
# The layout, below the prefix:
#   bin/keslo
#   share/man/man1/keslo.1                      English manual
#   share/man/ko/man1/keslo.1                   Korean manual
#   share/bash-completion/completions/keslo     loaded on demand by bash-completion
#   share/zsh/vendor-completions/_keslo         zsh, below /usr
#   share/zsh/site-functions/_keslo             zsh, below any other prefix
#   share/fish/vendor_completions.d/keslo.fish  loaded on demand by fish

# On Windows (keslo.exe, built with mingw-w64), a zip instead:
#
#   cpack --config build-win/CPackConfig.cmake -G ZIP   keslo-VERSION-win64.zip
#
# holding, in its folder keslo-VERSION-win64: keslo.exe, the zip's own
# README.md and README.ko.md (doc/windows/, whose links all lead to files
# in the zip), the manual pages in HTML (keslo.html, keslo.ko.html, made
# with mandoc, each with a title of its own) and the PowerShell completion
# keslo.ps1.
if(WIN32)
  install(TARGETS keslo RUNTIME DESTINATION .)
  install(FILES doc/windows/README.md doc/windows/README.ko.md completion/keslo.ps1 DESTINATION .)
  # mandoc, since groff's HTML has no glyphs for Hangul and drops them. Both
  # pages are KESLO(1) to mandoc; the title says which language each is in.
  find_program(KESLO_MANDOC mandoc)
  if(KESLO_MANDOC)
    set(keslo_title_keslo "keslo(1): manual")
    set(keslo_title_keslo.ko "keslo(1): 설명서 (Korean)")
    foreach(page keslo keslo.ko)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.html
                         COMMAND ${KESLO_MANDOC} -Thtml ${PROJECT_SOURCE_DIR}/doc/${page}.1 > ${PROJECT_BINARY_DIR}/${page}.html.new
                         COMMAND sed "s|<title>KESLO(1)</title>|<title>${keslo_title_${page}}</title>|" ${PROJECT_BINARY_DIR}/${page}.html.new > ${PROJECT_BINARY_DIR}/${page}.html
                         DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page}.1 VERBATIM)
      list(APPEND keslo_html_pages ${PROJECT_BINARY_DIR}/${page}.html)
    endforeach()
    add_custom_target(keslo_manual_html ALL DEPENDS ${keslo_html_pages})
    install(FILES ${keslo_html_pages} DESTINATION .)
  else()
    message(STATUS "mandoc not found: the zip will hold no manual pages in HTML (apt-get install mandoc)")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME keslo)
  set(CPACK_PACKAGE_VENDOR "keslo developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME keslo-${PROJECT_VERSION}-win64)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS keslo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/keslo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/keslo.ko.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/ko/man1 RENAME keslo.1)
install(FILES completion/keslo.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME keslo)
install(FILES completion/keslo.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh finds _keslo in a directory of its $fpath. Debian's zsh reads the
# completions of packages from /usr/share/zsh/vendor-completions and not from
# /usr/share/zsh/site-functions, and local ones from
# /usr/local/share/zsh/site-functions; a zsh built from source reads
# share/zsh/site-functions below its own prefix. So the directory follows
# the prefix of the install, known only then (cpack installs below /usr).
set(KESLO_ZSH_COMPLETION_DIR "" CACHE STRING
    "Directory below the prefix for the zsh completion _keslo; empty: share/zsh/vendor-completions below /usr, share/zsh/site-functions below any other prefix")
if(KESLO_ZSH_COMPLETION_DIR)
  install(FILES completion/keslo.zsh DESTINATION ${KESLO_ZSH_COMPLETION_DIR} RENAME _keslo)
else()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/*$\")
      set(keslo_zsh_dir vendor-completions)
    else()
      set(keslo_zsh_dir site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${keslo_zsh_dir}\"
         TYPE FILE RENAME _keslo FILES \"${PROJECT_SOURCE_DIR}/completion/keslo.zsh\")")
endif()

# The files of the last install are in install_manifest.txt, written by
# cmake --install in the build directory; uninstall removes them.
add_custom_target(uninstall
                  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
                          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
                  COMMENT "Removing the files listed in install_manifest.txt" VERBATIM)

set(KESLO_PACKAGE_MAINTAINER "keslo developers <keslo@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keslo)
set(CPACK_PACKAGE_VENDOR "keslo developers")
set(CPACK_PACKAGE_CONTACT "${KESLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small console archiver with Korean messages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, man-db")
# CPack puts the summary first and indents the long text for the control file.
set(CPACK_PACKAGE_DESCRIPTION
    "keslo keeps any number of files in one archive file, archive.bin, in the
current directory. It has three commands: append copies a file into the
archive, list prints the stored names newest first, and extract writes a
stored file back to its path. Files are stored whole and unchanged, without
compression. keslo speaks Korean: its messages are EUC-KR bytes, or UTF-8
with KESLO_CHARSET=UTF-8.")

# dpkg-shlibdeps (from dpkg-dev) works out the library versions the binary
# needs; without it the package names the libraries a C++ program links.
find_program(KESLO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESLO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
