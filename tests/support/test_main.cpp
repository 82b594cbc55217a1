// The main of the test programs in place of gtest's: their tests run with per-user folders of their own
// (see own_folders.h).
#include "own_folders.h"

int main(int argc, char** argv) { return tktest::runTests(argc, argv); }
