# The relay as a system service (Debian package only: its postinst makes the
# service's user and token file).
set(MOSSLARK_RELAY_TOKEN_FILE "/etc/mosslark/relay-token" CACHE FILEPATH "token file of the relay's system service")
set(MOSSLARK_RELAY_SERVICE_UNIT "mosslark-relay.service")

if(MOSSLARK_DEB_PACKAGE AND TARGET mosslark-relay)
  set(MOSSLARK_RELAY_INSTALLED_PATH "${CMAKE_INSTALL_PREFIX}/bin/mosslark-relay")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/systemd/mosslark-relay.service.in
                 ${CMAKE_BINARY_DIR}/packaging/systemd/mosslark-relay.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/systemd/mosslark-relay.service DESTINATION ${MOSSLARK_SYSTEMD_UNIT_DIR})
endif()
