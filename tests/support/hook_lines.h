// The program's carried hook list, cut down to the functions a test's fixture has.
#pragma once

#include <sstream>
#include <string>

#include "setup/embedded_texts.h"

namespace tktest {

// The lines of the carried hook list whose function (their first word) `wanted` takes, for every release.
template <class Wanted>
std::string embeddedHookLines(Wanted wanted) {
    std::istringstream in{std::string(setup::embeddedHooks())};
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (wanted(name)) out += line + "\n";
    }
    return out;
}

} // namespace tktest
