// Guarded removal of an overlay folder left by an earlier build.
#include "setup/overlay_folder.h"

#include <stdexcept>
#include <system_error>

#include "port/data_dirs.h"

namespace setup {

namespace fs = std::filesystem;

bool isInsideDataFolder(const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return false;
    std::error_code ec;
    fs::path data;
    try {
        data = port::dataDir();
    } catch (const std::exception&) {
        return false;
    }
    if (data.empty() || !data.is_absolute()) return false;
    // weakly_canonical also accepts a path whose last parts do not exist yet, and resolving links
    // keeps a link inside the data folder from passing for its target elsewhere.
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path d = fs::weakly_canonical(data, ec);
    if (ec) return false;
    // With data folder /d, /d/game gives "game" and passes, /d gives "." and /x gives "../x",
    // which are both refused.
    const fs::path rel = f.lexically_relative(d);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

void clearOverlayFolder(const fs::path& folder) {
    const fs::path target = port::toLongPath(folder);
    std::error_code ec;
    fs::remove(target, ec);
    // POSIX lets rmdir report a folder with contents by either code.
    if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists) return;
    if (!isInsideDataFolder(folder))
        throw std::runtime_error("refusing to delete " + port::displayPath(folder) +
                                 ", which is not a folder inside the data folder");
    fs::remove_all(target);
}

}  // namespace setup
