# The launchctl stand-in goes to the path the relay runs it by
# (MOSSLARK_LAUNCHCTL_TOOL), but only where nothing is there yet: a real
# launchctl, or one a packager put there, is left alone. file(INSTALL) adds
# DESTDIR itself; the check looks where the file would land.
if(TARGET launchctl)
  get_filename_component(mosslark_launchctl_dir "${MOSSLARK_LAUNCHCTL_TOOL}" DIRECTORY)
  get_filename_component(mosslark_launchctl_name "${MOSSLARK_LAUNCHCTL_TOOL}" NAME)
  install(CODE "
    set(landing \"\$ENV{DESTDIR}${MOSSLARK_LAUNCHCTL_TOOL}\")
    if(EXISTS \"\${landing}\" OR IS_SYMLINK \"\${landing}\")
      message(STATUS \"Keeping the existing \${landing}\")
    else()
      file(INSTALL \"$<TARGET_FILE:launchctl>\" DESTINATION \"${mosslark_launchctl_dir}\"
           RENAME \"${mosslark_launchctl_name}\" USE_SOURCE_PERMISSIONS)
    endif()
  ")
endif()
