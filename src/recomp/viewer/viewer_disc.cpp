// The viewer's walk of the disc's directories and its whole-file reads.
#include "recomp/viewer/viewer.h"

#include "easel/dvd/dvd.h"
#include "recomp/archives/rarc.h"
#include "recomp/hle/hle_dvd.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace recomp::viewer {
namespace {

constexpr int kMaxWalkDepth = 5; // a walk from "/" lists files down to six levels below the root

constexpr const char* kEndings[] = {".szp", ".arc", ".bin", ".mdl", ".bmd", ".bdl", ".rarc"};

} // namespace

void walkDiscDir(const std::string& dir, int depth, std::vector<std::string>& out) {
    // The disc's table is a tree, but the depth cap and a visited set keep a damaged one from
    // looping: every directory is entered once.
    static thread_local std::set<std::string>* visited = nullptr;
    std::set<std::string> own;
    const bool top = visited == nullptr;
    if (top) visited = &own;
    struct Reset {
        bool top;
        ~Reset() {
            if (top) visited = nullptr;
        }
    } reset{top};
    if (!visited->insert(dir).second) return;

    DVDDir d{};
    if (!DVDOpenDir(dir.c_str(), &d)) return;
    std::vector<std::string> subdirs;
    DVDDirEntry e{};
    while (DVDReadDir(&d, &e)) {
        if (!e.name || !*e.name) continue;
        const std::string name = e.name;
        const std::string child = (dir == "/" ? "/" : dir + "/") + name;
        if (e.isDir) {
            if (name != "CVS") subdirs.push_back(child);
            continue;
        }
        std::string lower = child;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        for (const char* end : kEndings)
            if (endsWith(lower, end)) {
                out.push_back(child);
                break;
            }
    }
    DVDCloseDir(&d);
    if (depth > kMaxWalkDepth) return;
    for (const std::string& sub : subdirs) walkDiscDir(sub, depth + 1, out);
}

Bytes readDiscFile(const std::string& path) {
    // The file as the game would load it: the host file providers first (rebuilt and converted
    // maps, the hidden-mode overlay, a room visit's source), then the disc.
    const s32 served = findServedFile(path.c_str());
    if (served < 0) return rarc::readDiscFile(path.c_str());
    // A provider's size is held to what one file may decode before anything of it is allocated; the
    // disc's own files are held to the same by the archive reader.
    const u32 size = servedFileSize(served);
    if (size > kFileDecodeBudget) return {};
    Bytes bytes(size);
    const s32 got = readServedFile(served, bytes.data(), static_cast<s32>(size), 0);
    if (got < 0) return {};
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

} // namespace recomp::viewer
