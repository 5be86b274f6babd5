// mosslark-mcp's process: the command line, the token configuration, then
// the MCP session on standard input and output until the input ends.
#pragma once

namespace mosslark::mcp {

int runServer(int argc, char** argv);

}  // namespace mosslark::mcp
