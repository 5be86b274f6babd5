/*
 * Passes the command line to runTunnelctl() and exits with its status.
 */
#include "tools/mosslark-tunnelctl/tunnelctl_main.h"

int main(int argc, char** argv) { return mosslark::tunnelctl::runTunnelctl(argc, argv); }
