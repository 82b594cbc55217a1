// Build step of the Yay0 hook tests: the loader fixture recompiled with the program's hook-list line
// for the unpacker and built into a module, once per build rather than in each test's process. Usage:
// yay0_loader_module FIXTURE_DIR OUT_DIR; OUT_DIR gets module.so.
#include "support/fixture_module.h"
#include "yay0/yay0_loader_fixture.h"

int main(int argc, char** argv) { return tktest::fixtureModuleMain(argc, argv, yay0loader::input); }
