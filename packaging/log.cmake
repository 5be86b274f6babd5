# The log stand-in goes to the path the relay runs it by (MOSSLARK_LOG_TOOL),
# but only where nothing is there yet: a real log tool, or one a packager put
# there, is left alone. file(INSTALL) adds DESTDIR itself; the check looks where
# the file would land. Component "log-tool", also part of a plain install.
if(TARGET log)
  get_filename_component(mosslark_log_dir "${MOSSLARK_LOG_TOOL}" DIRECTORY)
  get_filename_component(mosslark_log_name "${MOSSLARK_LOG_TOOL}" NAME)
  install(CODE "
    set(landing \"\$ENV{DESTDIR}${MOSSLARK_LOG_TOOL}\")
    if(EXISTS \"\${landing}\" OR IS_SYMLINK \"\${landing}\")
      message(STATUS \"Keeping the existing \${landing}\")
    else()
      file(INSTALL \"$<TARGET_FILE:log>\" DESTINATION \"${mosslark_log_dir}\"
           RENAME \"${mosslark_log_name}\" USE_SOURCE_PERMISSIONS)
    endif()
  " COMPONENT log-tool)
endif()
