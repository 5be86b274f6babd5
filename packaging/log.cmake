# The log stand-in at the path the relay runs it by. Component "log-tool",
# also part of a plain install.
mosslark_install_where_free(log "${MOSSLARK_LOG_TOOL}" COMPONENT log-tool)
