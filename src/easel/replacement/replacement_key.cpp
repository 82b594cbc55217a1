// Replacement keys and the pack file-name grammar: reading and writing names, and the key's log text.
#include "easel/replacement/replacement_key.h"

#include <fmt/format.h>

#include <vector>

namespace easel::texture {
namespace {

// Converts between pack file names and content keys, and supplies the hash that lets keys index
// unordered containers. Parsing cuts the stem at underscores and passes the fields to small
// readers that return nothing on bad input, so one bad field rejects the whole name. The writers
// go the other way and print hashes as sixteen padded digits. No state is kept between calls.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One or more decimal digits and nothing else, at most 2^32 - 1.
std::optional<uint32_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap, however long the field is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// One or more hexadecimal digits, either case, modulo 2^64 (digits past sixteen push the first ones out).
std::optional<uint64_t> hexadecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'f') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    v = v << 4 | d;
  }
  return v;
}

// The caller passes the wildcard because texture and palette fields use different values for "$".
std::optional<uint64_t> hash_field(std::string_view s, uint64_t wildcard) {
  if (s == "$") return wildcard;
  return hexadecimal(s);
}

std::string hash_text(uint64_t hash, uint64_t wildcard) {
  return hash == wildcard ? std::string("$") : fmt::format("{:016x}", hash);
}

} // namespace

// Has to agree with operator==: a runtime key hashes its pointer alone, a content key every field
// that equality compares. A field added to one must be added to the other, or equal keys could
// land in different buckets.
size_t ReplacementKeyHash::operator()(const ReplacementKey& k) const noexcept {
  if (k.form == ReplacementKey::Runtime) return std::hash<uint64_t>{}(k.pointer * 0x9E3779B97F4A7C15ull);
  uint64_t h = k.texture_hash ^ (k.tlut_hash * 0x9E3779B97F4A7C15ull);
  h ^= (uint64_t{k.width} << 32 | k.height) * 0xC2B2AE3D27D4EB4Full;
  h ^= (uint64_t{k.format} << 8 | k.has_tlut | 0x100000000ull) + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counts digits back from the end, then looks for "_mip" before them: "a_mip12" passes with two
// digits, "a_mip" fails with none. The match is case-sensitive.
bool is_mip_stem(std::string_view stem) {
  size_t digits = 0;
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9') {
    digits++;
  }
  if (digits == 0) return false;
  const std::string_view rest = stem.substr(0, stem.size() - digits);
  return rest.size() >= 4 && rest.substr(rest.size() - 4) == "_mip";
}

std::optional<ReplacementKey> parse_replacement_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = name.substr(dot);
  // The extension may be in either case, while the "tex1_" prefix below must match exactly.
  if (!iequals(extension, ".dds") && !iequals(extension, ".png")) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  if (stem.size() < 5 || stem.substr(0, 5) != "tex1_") return std::nullopt;

  // Fields split at every '_', empty ones included; at most six.
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t end = stem.find('_', start);
    fields.push_back(stem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (fields.size() > 6) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 2) return std::nullopt;

  const std::string_view size = fields[1];
  const size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  // Splits at the first 'x'; a second one, as in "64x32x1", fails as a non-digit. Zero sizes are
  // accepted here.
  const std::optional<uint32_t> width = decimal(size.substr(0, x)), height = decimal(size.substr(x + 1));
  if (!width || !height) return std::nullopt;

  // An "m" field only shifts the hash from index 2 to 3. It is not stored, so names with and
  // without it give the same key.
  const size_t h = fields.size() > 2 && fields[2] == "m" ? 3 : 2;
  if (fields.size() < h) return std::nullopt;
  size_t remaining = fields.size() - h;
  // Counts from the hash to the last field: hash and format make 2, a palette hash or a trailing
  // "arb" makes 3. It also guarantees that fields[h] exists.
  if (remaining != 2 && remaining != 3) return std::nullopt;
  const std::optional<uint64_t> texture_hash = hash_field(fields[h], kTextureWildcard);
  if (!texture_hash) return std::nullopt;

  size_t format_field = fields.size() - 1;
  // For "tex1_64x32_<hash>_5_arb" the format index drops from 4 to 3 and remaining from 3 to 2, so
  // the 5 is read as the format and not as a palette hash.
  if (fields.back() == "arb") {
    format_field--;
    remaining--;
  }
  const std::optional<uint32_t> format = decimal(fields[format_field]);
  if (!format) return std::nullopt;

  uint64_t tlut_hash = 0;
  bool has_tlut = false;
  if (remaining == 3) {
    const std::optional<uint64_t> t = hash_field(fields[h + 1], kTlutWildcard);
    if (!t) return std::nullopt;
    tlut_hash = *t;
    has_tlut = true;
  }
  return ReplacementKey::content(*texture_hash, tlut_hash, *width, *height, *format, has_tlut);
}

// Returns no extension, since callers append their own. Wildcards come out as their hexadecimal
// digits, not "$", and parse back to the same values.
std::string format_replacement_name(const ReplacementKey& key, bool mipmapped) {
  const char* m = mipmapped ? "_m" : "";
  if (key.has_tlut) {
    return fmt::format("tex1_{}x{}{}_{:016x}_{:016x}_{}", key.width, key.height, m, key.texture_hash, key.tlut_hash,
                       key.format);
  }
  return fmt::format("tex1_{}x{}{}_{:016x}_{}", key.width, key.height, m, key.texture_hash, key.format);
}

std::string format_dds_name(const ReplacementKey& key) {
  if (key.has_tlut) {
    return fmt::format("tex1_{}x{}_{:016x}_{:016x}_{}.dds", key.width, key.height, key.texture_hash, key.tlut_hash,
                       key.format);
  }
  return fmt::format("tex1_{}x{}_{:016x}_{}.dds", key.width, key.height, key.texture_hash, key.format);
}

// For log text only; parse_replacement_name does not accept this form.
std::string dump_name(const ReplacementKey& key) {
  if (key.form == ReplacementKey::Runtime) return "a pointer key";
  const std::string tex = hash_text(key.texture_hash, kTextureWildcard);
  if (key.has_tlut) {
    return fmt::format("{}x{} tex={} tlut={} fmt={}", key.width, key.height, tex,
                       hash_text(key.tlut_hash, kTlutWildcard), key.format);
  }
  return fmt::format("{}x{} tex={} fmt={}", key.width, key.height, tex, key.format);
}

} // namespace easel::texture
