#include "tools/log/log_main.h"

int main(int argc, char** argv) { return mosslark::log::logMain(argc, argv); }
