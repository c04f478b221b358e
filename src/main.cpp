// morvane: the device module as the node starts it.
#include "module.hpp"

int main(int argc, char** argv) { return morvane::module::module_main(argc, argv); }
