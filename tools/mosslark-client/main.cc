#include "tools/mosslark-client/client_main.h"

int main(int argc, char** argv) { return mosslark::client::runClient(argc, argv); }
