# Runs after CPack has written the packages (CPACK_POST_BUILD_SCRIPTS) and mends the -dbgsym
# package CPack 3.25 makes:
# - its md5sums names the debug file by its absolute path in CPack's scratch tree, so dpkg --verify
#   and lintian see a file that does not exist;
# - it has no copyright and no changelog: like Debian's own -dbgsym packages, its documentation
#   directory becomes a link to the main package's (which it depends on, in the same version).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repair)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  execute_process(COMMAND dpkg-deb -f ${package} Package Depends
                  OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  if(NOT fields MATCHES "Package: ([^\n]+)-dbgsym\n")
    message(FATAL_ERROR "${package}: no -dbgsym package name in its control file")
  endif()
  set(main ${CMAKE_MATCH_1})
  if(NOT fields MATCHES "Depends: ${main} \\(=")
    message(FATAL_ERROR "${package}: does not depend on ${main} in its own version")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(md5sums "")
  foreach(path IN LISTS files)
    # Debug files are data, not programs (CPack copies the binary's mode).
    file(CHMOD ${tree}/${path} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${path} sum)
    string(APPEND md5sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")

  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main} ${tree}/usr/share/doc/${main}-dbgsym SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
