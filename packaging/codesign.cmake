# The codesign stand-in at the path the relay's self-update runs it by (it is
# also installed under the prefix's bin/, for signing builds by hand).
mosslark_install_where_free(codesign "${MOSSLARK_CODESIGN_TOOL}")
