// Fixtures of the restored-content tests: JMP tables written field by field at known offsets (not
// through the reader under test), map archives built from them, and a synthetic disc image.
#pragma once

#include "easel/dvd/dvd.h"
#include "recomp/archives/rarc.h"
#include "recomp/unused2/jmp_table.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace restoredtest {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

struct Column {
    std::string name;
    uint8_t type;       // 0 integer, 1 string, 2 float
    uint16_t offset;
    uint32_t mask = 0xFFFFFFFF;
    uint8_t shift = 0;
};

// A table with the columns every editor writes (strings of 32 bytes, then numbers).
class TableBuilder {
public:
    explicit TableBuilder(std::vector<Column> columns, uint32_t rowSize, uint32_t gap = 0)
        : columns_(std::move(columns)), rowSize_(rowSize), gap_(gap) {}

    // A new row, zero-filled; fields are set on the returned index.
    size_t row() {
        rows_.emplace_back(rowSize_, 0);
        return rows_.size() - 1;
    }
    TableBuilder& str(size_t r, const std::string& col, const std::string& text) {
        const Column& c = find(col);
        std::memcpy(rows_[r].data() + c.offset, text.data(), text.size());
        return *this;
    }
    TableBuilder& num(size_t r, const std::string& col, uint32_t v) {
        put32(rows_[r], find(col).offset, v);
        return *this;
    }
    TableBuilder& flt(size_t r, const std::string& col, float v) { return num(r, col, floatBits(v)); }

    Bytes bytes(const Bytes& tail = {}) const {
        const uint32_t dataOffset = 16 + 12 * uint32_t(columns_.size()) + gap_;
        Bytes b(dataOffset, 0);
        put32(b, 0, uint32_t(rows_.size()));
        put32(b, 4, uint32_t(columns_.size()));
        put32(b, 8, dataOffset);
        put32(b, 12, rowSize_);
        for (size_t i = 0; i < columns_.size(); i++) {
            const Column& c = columns_[i];
            const size_t d = 16 + 12 * i;
            put32(b, d, recomp::unused2::jmpFieldHash(c.name));
            put32(b, d + 4, c.mask);
            b[d + 8] = uint8_t(c.offset >> 8);
            b[d + 9] = uint8_t(c.offset);
            b[d + 10] = c.shift;
            b[d + 11] = c.type;
        }
        for (size_t i = 0; i < gap_; i++) b[dataOffset - gap_ + i] = uint8_t(0xA0 + i);
        for (const Bytes& r : rows_) b.insert(b.end(), r.begin(), r.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }

private:
    const Column& find(const std::string& name) const {
        for (const Column& c : columns_)
            if (c.name == name) return c;
        throw std::runtime_error("no column " + name);
    }
    std::vector<Column> columns_;
    uint32_t rowSize_;
    uint32_t gap_;
    std::vector<Bytes> rows_;
};

// Placement tables: name, path_name, create_name, access_name (32 bytes each), then pos_x/y/z,
// room_no, appear_flag, disappear_flag and the treasure counts.
inline std::vector<Column> placementColumns() {
    return {{"name", 1, 0},        {"path_name", 1, 32},      {"create_name", 1, 64},   {"access_name", 1, 96},
            {"string_arg0", 1, 128}, {"pos_x", 2, 160},        {"pos_y", 2, 164},         {"pos_z", 2, 168},
            {"room_no", 0, 172},   {"appear_flag", 0, 176},   {"disappear_flag", 0, 180}, {"coin", 0, 184},
            {"bill", 0, 188},      {"gold", 0, 192},          {"sapphire", 0, 196},     {"emerald", 0, 200},
            {"ruby", 0, 204}};
}
inline constexpr uint32_t kPlacementRow = 208;

// A path table whose first point is (x, y, z).
inline Bytes pathTable(float x, float y, float z) {
    TableBuilder t({{"pnt0_x", 2, 0}, {"pnt0_y", 2, 4}, {"pnt0_z", 2, 8}}, 12);
    const size_t r = t.row();
    t.flt(r, "pnt0_x", x).flt(r, "pnt0_y", y).flt(r, "pnt0_z", z);
    return t.bytes();
}

inline Bytes archiveOf(const std::vector<std::pair<std::string, Bytes>>& files) {
    recomp::rarc::Archive a;
    a.nodes.push_back({"map", {}});
    for (const auto& [path, data] : files) recomp::rarc::addFile(a, path, data);
    return recomp::rarc::write(a);
}

// A disc image of these files, opened as the disc for the test suite's lifetime.
class Disc {
public:
    explicit Disc(std::vector<tktest::GcmFile> files) : dir_("tk-restored") {
        tktest::GcmOptions opt;
        opt.junk = false;
        opt.files = std::move(files);
        const std::string path = (dir_.path() / "disc.iso").string();
        const Bytes image = tktest::buildGcm(opt);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
        opened_ = easel_dvd_open_image(path.c_str());
    }
    ~Disc() { easel_dvd_close_image(); }
    bool opened() const { return opened_; }

private:
    tktest::TempDir dir_;
    bool opened_ = false;
};

} // namespace restoredtest
