// The RARC archive tree: parsing, lookup, editing and writing.
#include "recomp/archives/rarc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "recomp/archives/yaz0_output.h"

namespace recomp::rarc {
namespace {

using detail::be16;
using detail::be32;

// A visited entry record's share of the work: the stored entry and its bookkeeping.
constexpr uint64_t kEntryWork = sizeof(Entry) + 16;

// A refused parse keeps nothing.
bool fail(Archive& archive) {
    // clear() alone would keep the allocation, so shrink_to_fit asks for the memory back as well.
    archive.nodes.clear();
    archive.nodes.shrink_to_fit();
    return false;
}

// Takes the next "/"-separated component off the path; `last` tells whether it was the final one.
std::string_view nextComponent(std::string_view& path, bool& last) {
    // "a/b" gives "a" and leaves "b". A trailing slash matters: "a/" gives "a" as not final, then
    // an empty final component.
    size_t slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    last = slash == std::string_view::npos;
    path = last ? std::string_view{} : path.substr(slash + 1);
    return head;
}

// Index of the last entry of the node with that name, or -1.
int lastMatch(const Node& node, std::string_view name) {
    // Searching from the back makes the later of two equal names win. The test comes before the
    // decrement takes effect in the body, so the unsigned index stops cleanly at 0 and an empty
    // node gives -1.
    for (size_t i = node.entries.size(); i-- > 0;)
        if (node.entries[i].name == name) return static_cast<int>(i);
    return -1;
}

// Overwrites in place and does not grow the vector: the bytes from at to at + 3 must already
// exist.
void putBe32At(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 24);
    v[at + 1] = uint8_t(x >> 16);
    v[at + 2] = uint8_t(x >> 8);
    v[at + 3] = uint8_t(x);
}

void putBe16At(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}

// Rounds the size up to a multiple of 32 with zero bytes: 33 becomes 64, 32 stays 32.
void padTo32(std::vector<uint8_t>& v) { v.resize((v.size() + 31) & ~size_t(31), 0); }

}  // namespace

// Eight times the input plus 1 MiB, capped at 64 MiB: a 1 MiB file gets 9 MiB, and a file of 8 MiB
// or more gets the cap. Testing the size first also keeps 8 * size from overflowing.
size_t workBudget(size_t size) {
    constexpr size_t kMaxWork = size_t(64) << 20;
    return size >= kMaxWork / 8 ? kMaxWork : std::min(kMaxWork, 8 * size + (size_t(1) << 20));
}

// Each byte is added to three times the sum so far: "ab" gives 97 * 3 + 98 = 389. write() stores
// only the low 16 bits.
uint32_t nameHash(std::string_view name) {
    uint32_t h = 0;
    for (unsigned char b : name) h = h * 3 + b;
    return h;
}

// Reads the header, then each node with the entries it names. Node indexes are kept as they stand
// in the file, so a folder entry's number can be used directly as an index into archive.nodes.
bool parse(Archive& archive, std::span<const uint8_t> in) {
    archive.nodes.clear();
    // 64 bytes cover all the header fields read below, the last of which ends at 0x3A.
    if (in.size() < 64 || std::memcmp(in.data(), "RARC", 4) != 0) return false;
    const uint8_t* h = in.data();
    const uint64_t nodeCount = be32(h + 0x20);
    // Offsets in the header count from 0x20. They are widened to 64 bits before adding, so the
    // bounds tests below cannot wrap.
    const uint64_t nodeTable = uint64_t(be32(h + 0x24)) + 0x20;
    const uint64_t entryCount = be32(h + 0x28);
    const uint64_t entryTable = uint64_t(be32(h + 0x2C)) + 0x20;
    const uint64_t stringTable = uint64_t(be32(h + 0x34)) + 0x20;
    const uint64_t dataArea = uint64_t(be32(h + 0x0C)) + 0x20;
    archive.nextFileId = be16(h + 0x38);
    if (nodeTable + 16 * nodeCount > in.size() || entryTable + 20 * entryCount > in.size()) return false;

    // Nodes may share entry ranges and entries may share data, so a hostile file can ask for far
    // more work than its size: every record visited, name kept and byte copied is charged.
    const uint64_t budget = workBudget(in.size());
    // Charged before the resize, so the node count alone cannot cause an allocation beyond the
    // budget.
    uint64_t copied = nodeCount * sizeof(Node);
    if (copied > budget) return false;
    archive.nodes.resize(nodeCount);
    for (uint64_t i = 0; i < nodeCount; ++i) {
        const uint8_t* rec = h + nodeTable + 16 * i;
        Node& node = archive.nodes[i];
        node.name = readName(in, stringTable + be32(rec + 4));
        copied += node.name.size();
        if (copied > budget) return fail(archive);  // nodes without entries name one long string too
        const uint32_t first = be32(rec + 12);
        // If the sum wraps, stop falls below first and the node gets no entries: 0xFFFFFFFF + 2
        // gives 1.
        const uint32_t stop = static_cast<uint32_t>(first + be16(rec + 10));  // 32-bit sum, as the game computes it
        const uint64_t last = std::min<uint64_t>(stop, entryCount);
        for (uint64_t e = first; e < last; ++e) {
            // Charged before the name is looked at, so skipped "." and ".." records cost work too.
            copied += kEntryWork;
            if (copied > budget) return fail(archive);
            const uint8_t* er = h + entryTable + 20 * e;
            const uint32_t attrName = be32(er + 4);
            // The top byte holds the flags and the lower 24 bits the name offset: 0x11000005 means
            // flags 0x11 and a name 5 bytes into the string table.
            std::string name = readName(in, stringTable + (attrName & 0xFFFFFF));
            // write() makes these two records anew for each node. Skipping them before the folder
            // test also matters because the root's ".." carries 0xFFFFFFFF, which that test would
            // refuse.
            if (name == "." || name == "..") continue;
            copied += name.size();
            Entry entry;
            entry.name = std::move(name);
            entry.id = be16(er);
            entry.flags = static_cast<uint8_t>(attrName >> 24);
            const uint32_t word8 = be32(er + 8);
            // For a folder, word 8 is a node index; for a file it is an offset into the data area.
            if (entry.flags & 0x02) {
                if (word8 >= nodeCount) return false;
                entry.isDirectory = true;
                entry.node = static_cast<int32_t>(word8);
            } else {
                const uint64_t start = dataArea + word8;
                const uint64_t length = be32(er + 12);
                if (start + length > in.size()) return false;
                // The length is charged before the copy, because many entries may point at the
                // same large block.
                copied += length;
                if (copied > budget) return fail(archive);
                entry.data.assign(in.begin() + start, in.begin() + start + length);
            }
            if (copied > budget) return fail(archive);
            node.entries.push_back(std::move(entry));
        }
    }
    // An archive without nodes is refused, since lookups start at node 0.
    return !archive.nodes.empty();
}

// The path starts inside node 0, whose own name is not part of it. Each step uses up one
// component, so folders that point back at each other cannot loop forever. The returned pointer
// lies inside a node's entry vector, so adding or removing entries can invalidate it.
const Entry* find(const Archive& archive, std::string_view path) {
    if (archive.nodes.empty()) return nullptr;
    size_t node = 0;
    while (true) {
        bool isLast = false;
        std::string_view part = nextComponent(path, isLast);
        const Node& n = archive.nodes[node];
        int m = lastMatch(n, part);
        if (m < 0) return nullptr;
        const Entry& e = n.entries[m];
        if (isLast) return &e;
        // The path goes on, so this entry has to be a folder with a node that exists.
        if (!e.isDirectory || e.node < 0 || static_cast<size_t>(e.node) >= archive.nodes.size()) return nullptr;
        node = static_cast<size_t>(e.node);
    }
}

Entry* find(Archive& archive, std::string_view path) {
    // Casting const away is sound because this overload was given a non-const archive.
    return const_cast<Entry*>(find(static_cast<const Archive&>(archive), path));
}

// Walks like find(), creating missing folders on the way. Adding "a/b.bin" to an empty archive
// makes a root, a node 1 named "a" with an entry for it in the root, and the file in node 1.
void addFile(Archive& archive, std::string_view path, std::vector<uint8_t> data) {
    if (archive.nodes.empty()) archive.nodes.push_back(Node{"root", {}});
    size_t node = 0;
    while (true) {
        bool isLast = false;
        std::string_view part = nextComponent(path, isLast);
        int m = lastMatch(archive.nodes[node], part);
        if (isLast) {
            if (m >= 0 && !archive.nodes[node].entries[m].isDirectory) {
                // Only the contents change; the entry keeps its id, flags and place in the node.
                archive.nodes[node].entries[m].data = std::move(data);
                return;
            }
            Entry file;
            file.name = std::string(part);
            file.flags = 0x11;
            file.data = std::move(data);
            // A folder of the same name may already be here. The file goes after it, so find()
            // returns the file.
            archive.nodes[node].entries.push_back(std::move(file));
            return;
        }
        if (m >= 0 && archive.nodes[node].entries[m].isDirectory) {
            const int32_t next = archive.nodes[node].entries[m].node;
            if (next < 0 || static_cast<size_t>(next) >= archive.nodes.size()) return;  // a broken tree is left alone
            node = static_cast<size_t>(next);
            continue;
        }
        // Nothing of that name, or only a file: a new folder beside it, which
        // find() then prefers as the later entry.
        const int32_t child = static_cast<int32_t>(archive.nodes.size());
        // This can move the whole node vector, which is why the loop holds an index and not a
        // reference to the current node. The child's index is the size before the push.
        archive.nodes.push_back(Node{std::string(part), {}});
        Entry dir;
        dir.name = std::string(part);
        dir.isDirectory = true;
        // This byte does not make the entry a folder in the output: write() goes by isDirectory
        // and stores 0x02 for folders.
        dir.flags = 0x11;
        dir.node = child;
        archive.nodes[node].entries.push_back(std::move(dir));
        node = static_cast<size_t>(child);
    }
}

void removeFile(Archive& archive, std::string_view path) {
    if (archive.nodes.empty()) return;
    size_t node = 0;
    std::string_view leaf = path;
    size_t slash = path.rfind('/');
    // Without a slash the leaf is looked for in the root.
    if (slash != std::string_view::npos) {
        const Entry* dir = find(archive, path.substr(0, slash));
        if (!dir || !dir->isDirectory) return;
        node = static_cast<size_t>(dir->node);
        leaf = path.substr(slash + 1);
    }
    auto& entries = archive.nodes[node].entries;
    // Removes every file of that name, since dropping only the last would let find() return an
    // earlier duplicate. Folders stay, even when this empties them.
    std::erase_if(entries, [&](const Entry& e) { return !e.isDirectory && e.name == leaf; });
}

// Works in passes: number the reachable nodes, check the 16-bit limits, fill the tables, then join
// them and fill in the header. An empty result means the archive has no nodes or does not fit the
// format's fields.
std::vector<uint8_t> write(const Archive& archive) {
    if (archive.nodes.empty()) return {};
    // Breadth-first order from the root; unreachable nodes are left out.
    std::vector<size_t> order{0};
    // Maps an index in archive.nodes to its place in the output; -1 marks a node not reached yet.
    std::vector<int64_t> newIndex(archive.nodes.size(), -1);
    std::vector<size_t> parent(archive.nodes.size(), 0);
    newIndex[0] = 0;
    for (size_t q = 0; q < order.size(); ++q) {
        for (const Entry& e : archive.nodes[order[q]].entries) {
            if (!e.isDirectory || e.node < 0 || static_cast<size_t>(e.node) >= archive.nodes.size()) continue;
            // A node reached a second time keeps its first index and parent. This also ends the
            // walk when folders form a cycle.
            if (newIndex[e.node] >= 0) continue;
            newIndex[e.node] = static_cast<int64_t>(order.size());
            parent[e.node] = order[q];
            order.push_back(static_cast<size_t>(e.node));
        }
    }

    uint64_t stored = 0;
    for (size_t n : order) {
        // A node's count includes "." and "..", in a 16-bit field.
        if (archive.nodes[n].entries.size() + 2 > 0xFFFF) return {};
        stored += archive.nodes[n].entries.size();
    }
    // Keeps the 16-bit counter k below from wrapping.
    if (stored > 0xFFFF) return {};
    // Each node gets "." and ".." on top of its own entries: 5 stored entries in 2 nodes make 9
    // records.
    const uint64_t entryCount = stored + 2 * order.size();

    std::map<std::string, uint32_t, std::less<>> strings;
    std::vector<uint8_t> stringTable;
    // Each distinct name is stored once, zero-terminated, and later uses share its offset. "."
    // lands at 0 and ".." at 2, so the next new name starts at 5.
    auto nameOffset = [&](std::string_view name) -> uint32_t {
        auto it = strings.find(name);
        if (it != strings.end()) return it->second;
        uint32_t at = static_cast<uint32_t>(stringTable.size());
        stringTable.insert(stringTable.end(), name.begin(), name.end());
        stringTable.push_back(0);
        strings.emplace(std::string(name), at);
        return at;
    };
    nameOffset(".");
    nameOffset("..");

    std::vector<uint8_t> nodeTable(16 * order.size(), 0);
    std::vector<uint8_t> entryTable(20 * entryCount, 0);
    std::vector<uint8_t> dataArea;
    uint32_t entryIndex = 0;
    // Counts stored entries across all nodes, folders included but not "." and "..". It supplies
    // the id of files that have none.
    uint16_t k = 0;

    auto putEntry = [&](uint16_t id, std::string_view name, uint8_t attr, uint32_t word8, uint32_t word12) {
        const size_t at = 20 * size_t(entryIndex++);
        const uint32_t off = nameOffset(name);
        putBe16At(entryTable, at, id);
        putBe16At(entryTable, at + 2, static_cast<uint16_t>(nameHash(name)));
        // The mask loses nothing in an archive that is returned, because a string table above 16
        // MiB is refused further down.
        putBe32At(entryTable, at + 4, uint32_t(attr) << 24 | (off & 0xFFFFFF));
        putBe32At(entryTable, at + 8, word8);
        putBe32At(entryTable, at + 12, word12);
        return off;
    };

    for (size_t i = 0; i < order.size(); ++i) {
        const Node& node = archive.nodes[order[i]];
        const size_t at = 16 * i;
        if (i == 0) {
            std::memcpy(&nodeTable[at], "ROOT", 4);
        } else {
            // The node's four-character tag is its name in capitals, cut or filled with blanks:
            // "textures" gives "TEXT", "ab" gives "AB" and two blanks.
            for (size_t c = 0; c < 4; ++c)
                nodeTable[at + c] = c < node.name.size()
                                        ? static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(node.name[c])))
                                        : ' ';
        }
        putBe32At(nodeTable, at + 4, nameOffset(node.name));
        putBe16At(nodeTable, at + 8, static_cast<uint16_t>(nameHash(node.name)));
        putBe16At(nodeTable, at + 10, static_cast<uint16_t>(node.entries.size() + 2));
        // entryIndex is the node's first record only until putEntry runs, so this has to come
        // before the entry loop.
        putBe32At(nodeTable, at + 12, entryIndex);
        for (const Entry& e : node.entries) {
            if (e.isDirectory) {
                const bool valid = e.node >= 0 && static_cast<size_t>(e.node) < archive.nodes.size();
                // A valid target has a new index by now: this node was reached, so the walk above
                // queued its folders too.
                putEntry(0xFFFF, e.name, 0x02, valid ? static_cast<uint32_t>(newIndex[e.node]) : 0xFFFFFFFFu, 16);
            } else {
                const uint32_t offset = static_cast<uint32_t>(dataArea.size());
                dataArea.insert(dataArea.end(), e.data.begin(), e.data.end());
                // The next file starts on a 32-byte boundary, while the entry records the true,
                // unpadded size.
                padTo32(dataArea);
                // 0xFFFF stands for no id, so such a file takes its running number: the third
                // stored entry gets 2. Other ids are kept.
                putEntry(e.id == 0xFFFF ? k : e.id, e.name, e.flags, offset, static_cast<uint32_t>(e.data.size()));
            }
            ++k;
        }
        // "." names the node itself and ".." its parent; the root has no parent and gets
        // 0xFFFFFFFF.
        putEntry(0xFFFF, ".", 0x02, static_cast<uint32_t>(i), 16);
        putEntry(0xFFFF, "..", 0x02, i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(newIndex[parent[order[i]]]), 16);
    }
    padTo32(stringTable);
    // Past these sizes the 24-bit name offsets and 32-bit data offsets written above would have
    // been cut short, so the result is dropped.
    if (stringTable.size() > (size_t(1) << 24) || dataArea.size() > UINT32_MAX) return {};

    // The header stays zero until the end, because its offsets and total size are known only once
    // the parts are joined.
    std::vector<uint8_t> out(64, 0);
    out.insert(out.end(), nodeTable.begin(), nodeTable.end());
    padTo32(out);
    // With 3 nodes the table ends at 64 + 48 = 112, padded to 128, so the header stores 128 - 0x20
    // = 96. parse() adds the 0x20 back.
    const size_t entryStart = out.size();
    out.insert(out.end(), entryTable.begin(), entryTable.end());
    padTo32(out);
    const size_t stringStart = out.size();
    out.insert(out.end(), stringTable.begin(), stringTable.end());
    padTo32(out);
    const size_t dataStart = out.size();
    out.insert(out.end(), dataArea.begin(), dataArea.end());
    if (out.size() > UINT32_MAX) return {};

    std::memcpy(out.data(), "RARC", 4);
    putBe32At(out, 0x04, static_cast<uint32_t>(out.size()));
    putBe32At(out, 0x08, 0x20);
    putBe32At(out, 0x0C, static_cast<uint32_t>(dataStart - 0x20));
    putBe32At(out, 0x10, static_cast<uint32_t>(dataArea.size()));
    putBe32At(out, 0x14, static_cast<uint32_t>(dataArea.size()));
    putBe32At(out, 0x20, static_cast<uint32_t>(order.size()));
    putBe32At(out, 0x24, 0x20);
    putBe32At(out, 0x28, static_cast<uint32_t>(entryCount));
    putBe32At(out, 0x2C, static_cast<uint32_t>(entryStart - 0x20));
    putBe32At(out, 0x30, static_cast<uint32_t>(stringTable.size()));
    putBe32At(out, 0x34, static_cast<uint32_t>(stringStart - 0x20));
    // Takes the higher value, so rewriting never lowers the next id the archive came with: k = 5
    // and a stored 9 give 9.
    putBe16At(out, 0x38, std::max(k, archive.nextFileId));
    return out;
}

// An offset past the end gives an empty name, and a name without a terminator runs to the end of
// the input, so no read leaves the buffer.
std::string readName(std::span<const uint8_t> in, uint64_t at) {
    if (at >= in.size()) return {};
    const uint8_t* s = in.data() + at;
    const size_t avail = in.size() - at;
    const void* nul = std::memchr(s, 0, avail);
    size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - s) : avail;
    return std::string(reinterpret_cast<const char*>(s), len);
}

}  // namespace recomp::rarc
