# Runs at install time (see install.cmake): writes the systemd unit with the absolute paths of
# this installation and installs it. Relative folders are under the install prefix; DESTDIR is
# left out of the paths in the unit, which are those of the running system.
foreach(var IN ITEMS TAVREL_UNIT_DIR TAVREL_UNIT_SBINDIR TAVREL_UNIT_SYSCONFDIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
# One work file per destination, so that installs into several prefixes at once do not mix.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${TAVREL_UNIT_WORK_DIR}/${destination}/tavrel.service")
configure_file("${TAVREL_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${TAVREL_UNIT_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
