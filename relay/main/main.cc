/*
 * Passes the arguments to runRelay, whose result becomes the exit status.
 */
#include "relay/main/relay_main.h"

int main(int argc, char** argv) { return mosslark::relay::runRelay(argc, argv); }
