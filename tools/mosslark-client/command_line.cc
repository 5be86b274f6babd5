#include "tools/mosslark-client/command_line.h"

#include "tools/mosslark-client/view/listen_address.h"

#include <functional>
#include <map>

#include "wire/protocol.h"

namespace mosslark::client {

namespace {

// One option of a sub-command: whether it takes a value, and what it sets.
struct OptionRule {
  bool takesValue;
  std::function<std::optional<std::string>(ClientCommandLine&, const std::string&)> apply;
};

using Rules = std::map<std::string, OptionRule>;

OptionRule flag(std::function<void(ClientCommandLine&)> set) {
  return {false, [set](ClientCommandLine& line, const std::string&) -> std::optional<std::string> {
            set(line);
            return std::nullopt;
          }};
}

OptionRule value(std::function<std::optional<std::string>(ClientCommandLine&, const std::string&)> set) {
  return {true, std::move(set)};
}

void addTokenRules(Rules& rules) {
  rules["--token-file"] = value([](ClientCommandLine& line, const std::string& path) -> std::optional<std::string> {
    line.token.tokenFile = path;
    return std::nullopt;
  });
  rules["--no-token"] = flag([](ClientCommandLine& line) { line.token.noToken = true; });
}

std::optional<std::string> checkLevel(const std::string& level) {
  if (wire::isStreamLevel(level)) return std::nullopt;
  return "--level takes default, info or debug, not \"" + level + "\"";
}

Rules rulesFor(Command command) {
  Rules rules;
  addTokenRules(rules);
  switch (command) {
    case Command::kStream:
      rules["--level"] = value([](ClientCommandLine& line, const std::string& level) -> std::optional<std::string> {
        if (std::optional<std::string> problem = checkLevel(level)) return problem;
        line.stream.level = level;
        return std::nullopt;
      });
      rules["--json"] = flag([](ClientCommandLine& line) { line.stream.json = true; });
      rules["--subsystem"] = value([](ClientCommandLine& line, const std::string& text) -> std::optional<std::string> {
        line.stream.subsystems.push_back(text);
        return std::nullopt;
      });
      rules["--process"] = value([](ClientCommandLine& line, const std::string& text) -> std::optional<std::string> {
        line.stream.processes.push_back(text);
        return std::nullopt;
      });
      rules["--grep"] = value([](ClientCommandLine& line, const std::string& text) -> std::optional<std::string> {
        line.stream.texts.push_back(text);
        return std::nullopt;
      });
      rules["--no-reconnect"] = flag([](ClientCommandLine& line) { line.stream.reconnect = false; });
      break;
    case Command::kApps:
      rules["--json"] = flag([](ClientCommandLine& line) { line.apps.json = true; });
      rules["--icons"] = value([](ClientCommandLine& line, const std::string& dir) -> std::optional<std::string> {
        line.apps.iconsDirectory = dir;
        return std::nullopt;
      });
      rules["--html"] = value([](ClientCommandLine& line, const std::string& file) -> std::optional<std::string> {
        line.apps.htmlFile = file;
        return std::nullopt;
      });
      break;
    case Command::kUpdate:
      rules["--version"] = value([](ClientCommandLine& line, const std::string& version) -> std::optional<std::string> {
        line.update.version = version;
        return std::nullopt;
      });
      rules["--progress"] = flag([](ClientCommandLine& line) { line.update.progress = true; });
      rules["--no-progress"] = flag([](ClientCommandLine& line) { line.update.progress = false; });
      break;
    case Command::kView:
      rules["--level"] = value([](ClientCommandLine& line, const std::string& level) -> std::optional<std::string> {
        if (std::optional<std::string> problem = checkLevel(level)) return problem;
        line.view.level = level;
        return std::nullopt;
      });
      rules["--listen"] = value([](ClientCommandLine& line, const std::string& text) -> std::optional<std::string> {
        Result<ListenAddress, Failure> address = parseListenAddress(text);
        if (!address) return address.error().message;
        line.view.listenHost = address.value().host;
        line.view.listenPort = address.value().port;
        return std::nullopt;
      });
      rules["--open"] = flag([](ClientCommandLine& line) { line.view.open = true; });
      break;
    default:
      break;
  }
  return rules;
}

std::optional<Command> commandNamed(const std::string& name) {
  if (name == "stream") return Command::kStream;
  if (name == "apps") return Command::kApps;
  if (name == "update") return Command::kUpdate;
  if (name == "view") return Command::kView;
  if (name == "help" || name == "--help" || name == "-h") return Command::kHelp;
  if (name == "--version" || name == "version") return Command::kVersion;
  return std::nullopt;
}

}  // namespace

std::string usageText() {
  return "usage: mosslark-client stream HOST[:PORT] [--level default|info|debug] [--json]\n"
         "                              [--subsystem S] [--process P] [--grep TEXT] [--no-reconnect]\n"
         "       mosslark-client apps HOST[:PORT] [--json] [--icons DIR] [--html FILE]\n"
         "       mosslark-client update HOST[:PORT] FILE --version V [--progress|--no-progress]\n"
         "       mosslark-client view HOST[:PORT] [--listen ADDR:PORT] [--level default|info|debug] [--open]\n"
         "       mosslark-client --version\n"
         "\n"
         "HOST is an IPv4 address, an IPv6 address ([::1]:19788 with a port) or a host name;\n"
         "the port is 19788 unless given. view serves the live log and the apps to a browser\n"
         "on 127.0.0.1:19790 unless --listen names another address of this machine.\n"
         "The access token comes from --token-file FILE, else the environment variable\n"
         "MOSSLARK_TOKEN, else a prompt on the terminal; --no-token sends none (for a\n"
         "relay started with --no-auth).\n"
         "Exit status: 0 done, 1 the relay refused or the operation failed, 2 bad command\n"
         "line, 3 no connection to the relay or it ended without an answer.\n";
}

Result<ClientCommandLine, Failure> parseCommandLine(const std::vector<std::string>& arguments) {
  ClientCommandLine line;
  if (arguments.empty()) return Failure{"no command given"};
  std::optional<Command> command = commandNamed(arguments[0]);
  if (!command) return Failure{"unknown command \"" + arguments[0] + "\""};
  line.command = *command;
  if (line.command == Command::kHelp || line.command == Command::kVersion) {
    if (arguments.size() > 1) return Failure{"\"" + arguments[0] + "\" takes no arguments"};
    return line;
  }

  const Rules rules = rulesFor(line.command);
  std::vector<std::string> positional;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      positional.insert(positional.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    if (argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
      positional.push_back(argument);
      continue;
    }
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    if (name == "--token") {
      return Failure{"the token is never taken from the command line, where other users could read it; "
                     "use --token-file FILE, MOSSLARK_TOKEN or the prompt"};
    }
    auto rule = rules.find(name);
    if (rule == rules.end()) return Failure{"unknown option " + name + " for \"" + arguments[0] + "\""};
    std::string optionValue;
    if (rule->second.takesValue) {
      if (equals != std::string::npos) {
        optionValue = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        optionValue = arguments[++i];
      } else {
        return Failure{name + " needs a value"};
      }
    } else if (equals != std::string::npos) {
      return Failure{name + " takes no value"};
    }
    if (std::optional<std::string> problem = rule->second.apply(line, optionValue)) return Failure{*problem};
  }

  const size_t expected = line.command == Command::kUpdate ? 2 : 1;
  if (positional.size() < expected) {
    return Failure{line.command == Command::kUpdate ? "update needs HOST[:PORT] and FILE" : "no HOST given"};
  }
  if (positional.size() > expected) return Failure{"unexpected argument \"" + positional[expected] + "\""};
  Result<RelayAddress, Failure> address = parseRelayAddress(positional[0]);
  if (!address) return address.error();
  line.address = address.value();
  if (line.command == Command::kUpdate) {
    line.update.file = positional[1];
    if (line.update.version.empty()) return Failure{"update needs --version V"};
  }
  if (line.token.noToken && line.token.tokenFile) return Failure{"--no-token and --token-file exclude each other"};
  return line;
}

}  // namespace mosslark::client
