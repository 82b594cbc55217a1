// Build step of the patch-line tests: the fixture recompiled with its hook list and built into a
// module, once per build rather than in each test's process. Usage: patch_lines_module FIXTURE_DIR
// OUT_DIR; OUT_DIR gets module.so.
#include "patch_lines_fixture.h"
#include "support/fixture_module.h"

int main(int argc, char** argv) { return tktest::fixtureModuleMain(argc, argv, patchlines::input); }
