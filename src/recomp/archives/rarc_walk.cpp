// A forgiving walk over a RARC file's tree that visits each file without building the archive.
#include <cstring>
#include <string>
#include <vector>

#include "recomp/archives/rarc.h"
#include "recomp/archives/yaz0_output.h"

namespace recomp::rarc {
namespace {

using detail::be16;
using detail::be32;

constexpr int kMaxDepth = 16;

struct Walk {
    std::span<const uint8_t> in;
    uint64_t dataArea, nodeTable, entryTable, stringTable;
    std::vector<bool> seen; // by node index, grown on demand
    FileVisitor visit;
    void* user;
    // Entry records left to visit: as many as the data holds. Nodes that share one entry list
    // would otherwise walk it once per node.
    uint64_t visitsLeft = 0;

    bool firstVisit(uint32_t node) {
        if (node >= seen.size()) {
            // A node index beyond the data cannot have a record; this bounds the set.
            if (nodeTable + 16ull * node + 16 > in.size()) return false;
            seen.resize(size_t(node) + 1, false);
        }
        if (seen[node]) return false;
        seen[node] = true;
        return true;
    }

    void node(uint32_t index, const std::string& dir, int depth) {
        if (depth > kMaxDepth) return;
        const uint64_t rec = nodeTable + 16ull * index;
        if (rec + 16 > in.size() || !firstVisit(index)) return;
        const uint8_t* h = in.data();
        const uint32_t count = be16(h + rec + 10);
        const uint64_t first = be32(h + rec + 12);
        for (uint64_t e = first; e < first + count; ++e) {
            if (visitsLeft == 0) return;
            --visitsLeft;
            const uint64_t er = entryTable + 20 * e;
            if (er + 20 > in.size()) return;
            const uint32_t attrName = be32(h + er + 4);
            const std::string name = readName(in, stringTable + (attrName & 0xFFFFFF));
            if (name == "." || name == "..") continue;
            const uint32_t word8 = be32(h + er + 8);
            if ((attrName >> 24) & 0x02) {
                node(word8, dir + name + "/", depth + 1);
                continue;
            }
            const uint64_t start = dataArea + word8;
            const uint64_t size = be32(h + er + 12);
            if (start + size > in.size()) continue;
            const std::string path = dir + name;
            visit(user, path, in.subspan(start, size));
        }
    }
};

}  // namespace

bool walkFiles(std::span<const uint8_t> in, FileVisitor visit, void* user) {
    if (in.size() < 64 || std::memcmp(in.data(), "RARC", 4) != 0) return false;
    const uint8_t* h = in.data();
    Walk w{in,
           uint64_t(be32(h + 12)) + 32,
           uint64_t(be32(h + 36)) + 32,
           uint64_t(be32(h + 44)) + 32,
           uint64_t(be32(h + 52)) + 32,
           {},
           visit,
           user};
    w.visitsLeft = w.entryTable < in.size() ? (in.size() - w.entryTable) / 20 : 0;
    w.node(0, "", 0);
    return true;
}

}  // namespace recomp::rarc
