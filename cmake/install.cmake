# What `cmake --install` puts in place: the monitor (a daemon, so sbin and manual section 8),
# the replay tool, both manual pages, the systemd unit with its /etc/default file, and the
# Prometheus rules and Grafana dashboard as data for the operator to load.
include(GNUInstallDirs)

set(TAVREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit; a relative one is under the install prefix")

install(TARGETS tavrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tavrel-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/man/tavrel.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/man/tavrel-replay.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/default/tavrel DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default)
install(FILES dist/prometheus/tavrel.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrel/prometheus)
install(FILES dist/grafana/tavrel.json DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrel/grafana)

# The unit names the program and the default file by absolute path, and the prefix is known
# only when installing (`cmake --install --prefix` may change it), so it is written then, by
# install_unit.cmake.
install(CODE "
  set(TAVREL_UNIT_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/tavrel.service.in\")
  set(TAVREL_UNIT_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/systemd\")
  set(TAVREL_UNIT_DIR \"${TAVREL_SYSTEMD_UNIT_DIR}\")
  set(TAVREL_UNIT_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TAVREL_UNIT_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
")
install(SCRIPT cmake/install_unit.cmake)
