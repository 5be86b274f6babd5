// The command line of mosslark-client: one sub-command, the relay's address,
// its own options, and where the token comes from. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/mosslark-client/failure.h"
#include "tools/mosslark-client/relay_address.h"
#include "wire/protocol.h"

namespace mosslark::client {

enum class Command { kStream, kApps, kUpdate, kView, kHelp, kVersion };

// Where the access token comes from: --token-file, else MOSSLARK_TOKEN, else
// a prompt on the terminal. --no-token sends none without asking.
struct TokenOptions {
  std::optional<std::string> tokenFile;
  bool noToken = false;
};

struct StreamOptions {
  std::string level = std::string(wire::kDefaultStreamLevel);
  bool json = false;
  // Entries must match one of each kind that is given.
  std::vector<std::string> subsystems;
  std::vector<std::string> processes;
  std::vector<std::string> texts;  // --grep
  bool reconnect = true;
};

struct AppsOptions {
  bool json = false;
  std::optional<std::string> iconsDirectory;
  std::optional<std::string> htmlFile;
};

struct UpdateOptions {
  std::string file;
  std::string version;
  // --progress forces the progress bar, --no-progress hides it; otherwise it
  // shows when standard error is a terminal.
  std::optional<bool> progress;
};

// The browser view: where its local web server listens (an address of this
// machine and a port; 0 lets the system choose), the relay's level, and
// whether to open the page with xdg-open.
struct ViewOptions {
  std::string listenHost = "127.0.0.1";  // an IPv4 or IPv6 literal, without brackets
  uint16_t listenPort = 19790;
  std::string level = "default";
  bool open = false;
};

struct ClientCommandLine {
  Command command = Command::kHelp;
  RelayAddress address;
  TokenOptions token;
  StreamOptions stream;
  AppsOptions apps;
  UpdateOptions update;
  ViewOptions view;
};

// `arguments` are those after the program name.
Result<ClientCommandLine, Failure> parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();

}  // namespace mosslark::client
