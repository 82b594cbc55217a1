// The viewer's archive members (Yaz0/Yay0 decoded, RARC walked, nested archives opened) and model-kind detection.
#include "recomp/viewer/viewer.h"

#include "recomp/rarc.h"

#include <cstring>

namespace recomp::viewer {
namespace {

u32 be32(std::span<const u8> b, size_t at) {
    return u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3];
}

constexpr int kMaxNesting = 3;     // an archive inside an archive is opened when its depth is at most this
constexpr size_t kMaxDecoded = 64u << 20;

struct ArchiveWalk {
    const std::string* prefix;
    std::vector<ArchiveMember>* out;
    int nesting;
};

void visitMember(void* user, std::string_view path, std::span<const u8> data) {
    auto& w = *static_cast<ArchiveWalk*>(user);
    std::string full = *w.prefix + std::string(path);
    Bytes decoded = decompressArchive(data);
    if (w.nesting + 1 <= kMaxNesting && isRarc(decoded)) {
        readArchive(decoded, full + "/", *w.out, w.nesting + 1);
        return;
    }
    w.out->push_back({std::move(full), std::move(decoded)});
}

} // namespace

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

Bytes decompressArchive(std::span<const u8> in) {
    // The viewer wants all or nothing from damaged data, and never a hostile length.
    static constexpr rarc::DecodeRules kRules{true, true, true, kMaxDecoded};
    return rarc::decompress(in, kRules);
}

bool isRarc(std::span<const u8> in) { return in.size() >= 64 && std::memcmp(in.data(), "RARC", 4) == 0; }

void readArchive(std::span<const u8> in, const std::string& prefix, std::vector<ArchiveMember>& out, int nesting) {
    if (!isRarc(in)) return;
    ArchiveWalk w{&prefix, &out, nesting};
    rarc::walkFiles(in, visitMember, &w);
}

std::vector<ArchiveMember> readMembers(std::span<const u8> in) {
    Bytes decoded = decompressArchive(in);
    std::vector<ArchiveMember> out;
    if (isRarc(decoded)) {
        readArchive(decoded, "", out, 0);
        return out;
    }
    out.push_back({"", std::move(decoded)});
    return out;
}

bool isMdlModel(std::span<const u8> b) { return b.size() >= 128 && be32(b, 0) == 0x04B40000u; }

bool isBmdModel(std::span<const u8> b) {
    return b.size() >= 64 && std::memcmp(b.data(), "QMD2", 4) == 0 &&
           (std::memcmp(b.data() + 4, "bmd", 3) == 0 || std::memcmp(b.data() + 4, "bdl", 3) == 0);
}

bool isRoomModel(std::string_view name, std::span<const u8> b) {
    if (!endsWith(name, ".bin") || b.size() < 76 || b[0] != 2) return false;
    for (size_t at = 12; at <= 68; at += 4)
        if (be32(b, at) >= b.size()) return false;
    return be32(b, 20) != 0 && be32(b, 60) != 0;
}

std::optional<ModelKind> detectModelKind(std::string_view name, std::span<const u8> b) {
    if (isMdlModel(b)) return ModelKind::Mdl;
    if (isBmdModel(b)) return ModelKind::Bmd;
    if (isRoomModel(name, b)) return ModelKind::Bin;
    return std::nullopt;
}

} // namespace recomp::viewer
