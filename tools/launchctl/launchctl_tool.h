// The launchctl stand-in: launchd's bootstrap, bootout and print for the gui
// domain, carried out with systemd user services.
//
//   bootstrap gui/UID PLIST  writes ~/.config/systemd/user/<Label>.service from
//                            the property list, reloads the manager and, for
//                            RunAtLoad or KeepAlive, enables and starts it
//   bootout gui/UID/LABEL    disables and stops it, removes the unit, reloads
//   print gui/UID/LABEL      shows its state when the manager knows it
//
// Exit statuses: 0 success; 1 failure; 17 bootstrap of a service that is
// already loaded; 64 a command line it does not understand; 113 no such
// service (bootout, print). Messages go to standard error.
#pragma once

#include <string>
#include <vector>

namespace mosslark::launchctl {

// Runs one command line (the arguments after the program name); the exit status.
int runLaunchctlTool(const std::vector<std::string>& arguments);

}  // namespace mosslark::launchctl
