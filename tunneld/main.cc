/*
 * Hands control to runTunneld, whose return value becomes the process's exit status.
 */
#include "tunneld/tunneld_main.h"

int main() { return mosslark::tunneld::runTunneld(); }
