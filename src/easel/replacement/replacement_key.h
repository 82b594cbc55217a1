// The key a replacement texture stands for, and the pack file-name grammar that names it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace easel::texture {

/// Texture hash of a name whose hash field is "$": any texel data.
inline constexpr uint64_t kTextureWildcard = 0xFFFFFFFFFFFFFFFFull;
/// TLUT hash of a name whose palette field is "$": any palette.
inline constexpr uint64_t kTlutWildcard = 0xFFFFFFFFFFFFFFFEull;

/// A replacement key: the runtime form (a texture object's texel pointer) or the content form (the
/// hashes and shape pack files are named by).
struct ReplacementKey {
  enum Form : uint8_t { Runtime = 0, Content = 1 };
  Form form = Content;
  uint64_t pointer = 0;      ///< runtime form only
  uint64_t texture_hash = 0; ///< content form from here on
  uint64_t tlut_hash = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0; ///< GX texture format number
  uint8_t has_tlut = 0;

  static ReplacementKey runtime(uint64_t texel_pointer) {
    ReplacementKey k;
    k.form = Runtime;
    k.pointer = texel_pointer;
    return k;
  }
  static ReplacementKey content(uint64_t texture_hash, uint64_t tlut_hash, uint32_t width, uint32_t height,
                                uint32_t format, bool has_tlut) {
    ReplacementKey k;
    k.texture_hash = texture_hash;
    k.tlut_hash = tlut_hash;
    k.width = width;
    k.height = height;
    k.format = format;
    k.has_tlut = has_tlut ? 1 : 0;
    return k;
  }
  bool is_content() const { return form == Content; }
  bool operator==(const ReplacementKey& o) const {
    if (form != o.form) return false;
    if (form == Runtime) return pointer == o.pointer;
    return texture_hash == o.texture_hash && tlut_hash == o.tlut_hash && width == o.width && height == o.height &&
           format == o.format && has_tlut == o.has_tlut;
  }
};

struct ReplacementKeyHash {
  size_t operator()(const ReplacementKey& k) const noexcept;
};

/// Equal length and equal bytes with 'A'-'Z' folded to lower case (nothing else is folded).
bool iequals(std::string_view a, std::string_view b);
/// True when `stem` ends in "_mip" followed by one or more decimal digits (an extra mip level's file).
bool is_mip_stem(std::string_view stem);

/// The content key a pack file name (no folders) stands for, or nothing when the grammar rejects it.
std::optional<ReplacementKey> parse_replacement_name(std::string_view name);
/// The file stem of a content key: "tex1_WxH[_m]_<hash>[_<tlut>]_<format>".
std::string format_replacement_name(const ReplacementKey& key, bool mipmapped);
/// "tex1_WxH_<hash>[_<tlut>]_<format>.dds", never with "_m": the missing-key dumps' names.
std::string format_dds_name(const ReplacementKey& key);
/// The key as log lines show it: "WxH tex=<hash> [tlut=<hash>] fmt=<format>" ("$" for wildcards).
std::string dump_name(const ReplacementKey& key);

} // namespace easel::texture
