# The launchctl stand-in at the path the relay runs it by.
mosslark_install_where_free(launchctl "${MOSSLARK_LAUNCHCTL_TOOL}")
