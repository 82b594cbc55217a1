// A forgiving walk over a RARC file's tree that visits each file without building the archive.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "recomp/archives/rarc.h"
#include "recomp/archives/yaz0_output.h"

namespace recomp::rarc {
namespace {

using detail::be16;
using detail::be32;

constexpr int kMaxDepth = 16;

// The NUL-terminated name at `at`, cut at the end of the data, empty past it; a view, not a copy.
std::string_view nameAt(std::span<const uint8_t> in, uint64_t at) {
    if (at >= in.size()) return {};
    const char* s = reinterpret_cast<const char*>(in.data() + at);
    const size_t avail = in.size() - at;
    const void* nul = std::memchr(s, 0, avail);
    return {s, nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : avail};
}

struct Walk {
    std::span<const uint8_t> in;
    uint64_t dataArea, nodeTable, entryTable, stringTable;
    std::vector<bool> seen; // by node index, grown on demand
    FileVisitor visit;
    void* user;
    WalkBudget& budget;
    // Entry records left to visit: as many as the data holds. Nodes that share one entry list
    // would otherwise walk it once per node.
    uint64_t visitsLeft = 0;
    // The folders above the current node and the file's name: one buffer, grown and cut as the walk
    // goes down and up, so a path is joined once per file.
    std::string path;
    // Set once a name or path did not fit: the rest of the walk only counts files.
    bool spent = false;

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

    // Takes `bytes` from the budget; false (and the walk spent) when they do not fit.
    bool charge(uint64_t bytes) {
        if (spent || bytes > budget.left) {
            spent = true;
            return false;
        }
        budget.left -= static_cast<size_t>(bytes);
        return true;
    }

    void node(uint32_t index, int depth) {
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
            const bool directory = (attrName >> 24) & 0x02;
            const uint32_t word8 = be32(h + er + 8);
            const uint64_t start = dataArea + word8;
            const uint64_t size = be32(h + er + 12);
            if (spent) {
                // No name is read any more; folders are still entered to count their files.
                if (directory) {
                    node(word8, depth + 1);
                } else if (start + size <= in.size()) {
                    ++budget.leftOut;
                }
                continue;
            }
            // Every name read is charged, "." and ".." too: entries sharing one long name would
            // otherwise make the walk read it again and again for nothing.
            const std::string_view name = nameAt(in, stringTable + (attrName & 0xFFFFFF));
            if (!charge(name.size())) {
                if (!directory && start + size <= in.size()) ++budget.leftOut;
                continue;
            }
            if (name == "." || name == "..") continue;
            const size_t above = path.size();
            if (directory) {
                if (charge(name.size() + 1)) {
                    path.append(name).push_back('/');
                    node(word8, depth + 1);
                    path.resize(above);
                } else {
                    node(word8, depth + 1);
                }
                continue;
            }
            if (start + size > in.size()) continue;
            // The joined path is what the visitor may keep: it is charged whole.
            if (!charge(above + name.size())) {
                ++budget.leftOut;
                continue;
            }
            path.append(name);
            visit(user, path, in.subspan(start, size));
            path.resize(above);
        }
    }
};

}  // namespace

bool walkFiles(std::span<const uint8_t> in, FileVisitor visit, void* user, WalkBudget& budget) {
    if (in.size() < 64 || std::memcmp(in.data(), "RARC", 4) != 0) return false;
    const uint8_t* h = in.data();
    Walk w{in,
           uint64_t(be32(h + 12)) + 32,
           uint64_t(be32(h + 36)) + 32,
           uint64_t(be32(h + 44)) + 32,
           uint64_t(be32(h + 52)) + 32,
           {},
           visit,
           user,
           budget,
           0,
           {},
           false};
    w.visitsLeft = w.entryTable < in.size() ? (in.size() - w.entryTable) / 20 : 0;
    w.node(0, 0);
    return true;
}

}  // namespace recomp::rarc
