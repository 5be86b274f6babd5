#include "tools/mosslark-mcp/mcp_main.h"

int main(int argc, char** argv) { return mosslark::mcp::runServer(argc, argv); }
