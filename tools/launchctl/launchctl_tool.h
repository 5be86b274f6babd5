// The launchctl stand-in: launchd's bootstrap, bootout and print for the gui
// domain, carried out with systemd user services.
//
//   bootstrap gui/UID PLIST  writes ~/.config/systemd/user/<Label>.service from
//                            the property list, reloads the manager and, for
//                            RunAtLoad or KeepAlive, enables and starts it
//   bootout gui/UID/LABEL    disables and stops it, removes the unit, reloads
//   print gui/UID/LABEL      shows its state when the manager knows it
//
// The user's manager is found as a session would name it (/run/user/UID and
// its bus) also when the tool runs outside one; when no manager runs for the
// user, each verb says so plainly and changes nothing.
//
// Exit statuses: 0 success; 1 failure; 17 bootstrap of a service that is
// already loaded; 64 a command line it does not understand; 113 no such
// service (bootout, print). Failures are reported on standard error and in
// the journal (identifier "launchctl"); systemctl's own progress messages are
// not passed on.
#pragma once

#include <string>
#include <vector>

namespace mosslark::launchctl {

// Runs one command line (the arguments after the program name); the exit status.
int runLaunchctlTool(const std::vector<std::string>& arguments);

}  // namespace mosslark::launchctl
