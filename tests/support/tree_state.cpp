// Folder trees as path -> "mode size mtime [#content hash]" maps.
#include "tree_state.h"

#include "temp_dir.h"

#include <sys/stat.h>

#include <functional>

namespace tktest {

std::map<std::string, std::string> treeState(const std::filesystem::path& root) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    // A missing root sets ec and leaves the map empty; an error further down ends the walk and
    // keeps the entries so far.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        // lstat describes a link itself, not its target; an entry gone since it was listed is
        // skipped.
        if (lstat(it->path().c_str(), &st) != 0) continue;
        std::string& line = state[it->path().string()];
        line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec);
        // Compare maps within one program run: std::hash promises equal results only there.
        if (S_ISREG(st.st_mode)) line += " #" + std::to_string(std::hash<std::string>{}(readFile(it->path())));
    }
    return state;
}

} // namespace tktest
