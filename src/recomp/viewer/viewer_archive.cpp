// The viewer's archive members (Yaz0/Yay0 decoded, RARC walked, nested archives opened) and model-kind detection.
#include "recomp/viewer/viewer.h"

#include "recomp/archives/rarc.h"
#include "recomp/log.h"

#include <algorithm>
#include <cstring>

namespace recomp::viewer {
namespace {

u32 be32(std::span<const u8> b, size_t at) {
    return u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3];
}

constexpr int kMaxNesting = 3;     // an archive inside an archive is opened when its depth is at most this

// The bytes a charged decode (or copy) of one member would hold, before it is made: the declared
// size of a Yaz0/Yay0 stream, the size of anything else.
size_t wouldHold(std::span<const u8> data) {
    const bool packed = data.size() >= 16 && (std::memcmp(data.data(), "Yaz0", 4) == 0 || std::memcmp(data.data(), "Yay0", 4) == 0);
    return packed ? be32(data, 4) : data.size();
}

// Decodes (or copies) within what the file has left; null when it does not fit.
std::optional<Bytes> decodeCharged(std::span<const u8> data, DecodeBudget& budget) {
    if (wouldHold(data) > budget.left) return std::nullopt;
    Bytes out = decompressArchive(data);
    budget.left -= std::min(out.size(), budget.left);
    return out;
}

struct ArchiveWalk {
    const std::string* prefix;
    std::vector<ArchiveMember>* out;
    int nesting;
    DecodeBudget* budget;
};

void visitMember(void* user, std::string_view path, std::span<const u8> data) {
    auto& w = *static_cast<ArchiveWalk*>(user);
    // The path kept and its record are charged before the bytes: a member of no bytes costs its name.
    const size_t named = w.prefix->size() + path.size() + sizeof(ArchiveMember);
    if (named > w.budget->left) {
        ++w.budget->leftOut;
        return;
    }
    w.budget->left -= named;
    std::optional<Bytes> decoded = decodeCharged(data, *w.budget);
    if (!decoded) {
        ++w.budget->leftOut;
        return;
    }
    std::string full;
    full.reserve(w.prefix->size() + path.size());
    full.append(*w.prefix).append(path);
    if (w.nesting + 1 <= kMaxNesting && isRarc(*decoded)) {
        readArchive(*decoded, full + "/", *w.out, w.nesting + 1, *w.budget);
        return;
    }
    w.out->push_back({std::move(full), std::move(*decoded)});
}

} // namespace

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

Bytes decompressArchive(std::span<const u8> in) {
    // The viewer wants all or nothing from damaged data, and never a hostile length.
    static constexpr rarc::DecodeRules kRules{true, true, true, kFileDecodeBudget};
    return rarc::decompress(in, kRules);
}

bool isRarc(std::span<const u8> in) { return in.size() >= 64 && std::memcmp(in.data(), "RARC", 4) == 0; }

void readArchive(std::span<const u8> in, const std::string& prefix, std::vector<ArchiveMember>& out, int nesting,
                 DecodeBudget& budget) {
    if (!isRarc(in)) return;
    ArchiveWalk w{&prefix, &out, nesting, &budget};
    rarc::walkFiles(in, visitMember, &w, budget);
}

std::vector<ArchiveMember> readMembers(std::span<const u8> in, std::string_view source, size_t* leftOut) {
    DecodeBudget budget;
    std::vector<ArchiveMember> out;
    std::optional<Bytes> decoded = decodeCharged(in, budget);
    if (decoded && isRarc(*decoded)) {
        readArchive(*decoded, "", out, 0, budget);
    } else if (decoded) {
        out.push_back({"", std::move(*decoded)});
    } else {
        budget.leftOut = 1;
    }
    if (budget.leftOut > 0)
        log("[viewer] %s: decodes to more than %zu MiB; members left out: %zu",
            source.empty() ? "archive" : std::string(source).c_str(), kFileDecodeBudget >> 20, budget.leftOut);
    if (leftOut != nullptr) *leftOut = budget.leftOut;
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
