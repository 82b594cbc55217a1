// The pack file-name grammar: every shape it accepts and the ones it rejects, and the names and key texts
// the engine writes.
#include "easel/replacement/replacement_key.h"

#include <gtest/gtest.h>

#include <optional>

using namespace easel::texture;

namespace {

struct NameCase {
  const char* name;
  std::optional<ReplacementKey> key; // nothing: rejected
};

ReplacementKey key(uint64_t hash, uint64_t tlut, uint32_t w, uint32_t h, uint32_t format, bool has_tlut) {
  return ReplacementKey::content(hash, tlut, w, h, format, has_tlut);
}

TEST(ReplacementNames, Grammar) {
  const NameCase cases[] = {
      {"tex1_64x64_abc_5.png", key(0xABC, 0, 64, 64, 5, false)},
      {"tex1_64x64_abc_5.PNG", key(0xABC, 0, 64, 64, 5, false)},
      {"tex1_64x64_abc_5.Dds", key(0xABC, 0, 64, 64, 5, false)},
      {"TEX1_64x64_abc_5.png", std::nullopt},
      {"Tex1_64x64_abc_5.png", std::nullopt},
      {"tex1_64x64_abc_5.ddss", std::nullopt},
      {"tex1_64x64_abc_5", std::nullopt},
      {"", std::nullopt},
      // With a palette, with "m", with "arb", and both at once.
      {"tex1_64x64_m_abc_def_9.dds", key(0xABC, 0xDEF, 64, 64, 9, true)},
      {"tex1_64x64_abc_def_9.dds", key(0xABC, 0xDEF, 64, 64, 9, true)},
      {"tex1_8x4_m_abc_5.png", key(0xABC, 0, 8, 4, 5, false)},
      {"tex1_64x64_abc_5_arb.dds", key(0xABC, 0, 64, 64, 5, false)},
      {"tex1_64x64_m_abc_5_arb.dds", key(0xABC, 0, 64, 64, 5, false)},
      {"tex1_64x64_abc_def_9_arb.dds", std::nullopt},   // four fields from the hash on
      {"tex1_64x64_m_abc_def_9_arb.dds", std::nullopt}, // seven fields
      {"tex1_64x64_ABC_5_ARB.dds", std::nullopt},       // "ARB" is no format
      // "arb" last: the hash field is also the format field.
      {"tex1_64x64_123_arb.png", key(0x123, 0, 64, 64, 123, false)},
      {"tex1_64x64_12a_arb.png", std::nullopt},
      // Wildcards.
      {"tex1_64x64_$_5.png", key(kTextureWildcard, 0, 64, 64, 5, false)},
      {"tex1_64x64_abc_$_9.png", key(0xABC, kTlutWildcard, 64, 64, 9, true)},
      {"tex1_64x64_$_$_9.png", key(kTextureWildcard, kTlutWildcard, 64, 64, 9, true)},
      // Sizes.
      {"tex1_64X64_abc_5.png", std::nullopt},
      {"tex1_64x_abc_5.png", std::nullopt},
      {"tex1_x64_abc_5.png", std::nullopt},
      {"tex1_-1x64_abc_5.png", std::nullopt},
      {"tex1_+1x64_abc_5.png", std::nullopt},
      {"tex1_4294967296x4_abc_5.png", std::nullopt},
      {"tex1_4294967295x4_abc_5.png", key(0xABC, 0, 4294967295u, 4, 5, false)},
      {"tex1_0x0_0_0.png", key(0, 0, 0, 0, 0, false)},
      // Hash lengths: one digit is read, seventeen keep the last sixteen.
      {"tex1_4x4_f_1.png", key(0xF, 0, 4, 4, 1, false)},
      {"tex1_4x4_1fedcba9876543210_1.png", key(0xFEDCBA9876543210ull, 0, 4, 4, 1, false)},
      {"tex1_4x4_AbCdEf_1.png", key(0xABCDEF, 0, 4, 4, 1, false)},
      {"tex1_4x4_xyz_1.png", std::nullopt},
      {"tex1_4x4_abc_-1.png", std::nullopt},
      // Field counts and empty fields.
      {"tex1_4x4_abc.png", std::nullopt},
      {"tex1_4x4_abc_1_2_3.png", std::nullopt},
      {"tex1_4x4__1.png", std::nullopt},
      {"tex1_4x4_abc_1_.png", std::nullopt},
      {"tex1_4x4_m_1.png", std::nullopt},
      // A mip file's stem is rejected by its format field; "_MIP1" likewise.
      {"tex1_4x4_abc_5_mip1.png", std::nullopt},
      {"tex1_4x4_abc_5_MIP1.png", std::nullopt},
  };
  for (const NameCase& c : cases) {
    const std::optional<ReplacementKey> got = parse_replacement_name(c.name);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(*got == *c.key) << c.name << ": " << dump_name(*got);
      EXPECT_TRUE(got->is_content()) << c.name;
    }
  }
}

TEST(ReplacementNames, MipStemsAndFolding) {
  EXPECT_TRUE(is_mip_stem("tex1_4x4_abc_5_mip1"));
  EXPECT_TRUE(is_mip_stem("x_mip12"));
  EXPECT_FALSE(is_mip_stem("tex1_4x4_abc_5_MIP1"));
  EXPECT_FALSE(is_mip_stem("tex1_4x4_abc_5_mip"));
  EXPECT_FALSE(is_mip_stem("12345")) << "a stem of digits only";
  EXPECT_FALSE(is_mip_stem("_mi1"));
  EXPECT_TRUE(iequals("Tex1.PNG", "tex1.png"));
  EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4")) << "only A-Z fold";
  EXPECT_FALSE(iequals("a", "ab"));
}

TEST(ReplacementNames, WrittenNamesAndKeyTexts) {
  const ReplacementKey plain = key(0x1234, 0, 64, 32, 5, false);
  const ReplacementKey paletted = key(0xABC, 0xDEF, 8, 4, 9, true);
  EXPECT_EQ(format_replacement_name(plain, false), "tex1_64x32_0000000000001234_5");
  EXPECT_EQ(format_replacement_name(plain, true), "tex1_64x32_m_0000000000001234_5");
  EXPECT_EQ(format_replacement_name(paletted, true), "tex1_8x4_m_0000000000000abc_0000000000000def_9");
  EXPECT_EQ(format_dds_name(paletted), "tex1_8x4_0000000000000abc_0000000000000def_9.dds");
  EXPECT_EQ(format_dds_name(plain), "tex1_64x32_0000000000001234_5.dds");
  EXPECT_EQ(dump_name(plain), "64x32 tex=0000000000001234 fmt=5");
  EXPECT_EQ(dump_name(key(kTextureWildcard, kTlutWildcard, 8, 4, 9, true)), "8x4 tex=$ tlut=$ fmt=9");
  EXPECT_EQ(dump_name(ReplacementKey::runtime(0x1000)), "a pointer key");
  // A written name reads back as its key.
  EXPECT_TRUE(*parse_replacement_name(format_replacement_name(paletted, true) + ".png") == paletted);
  // Keys of the two forms never equal, even with equal numbers.
  EXPECT_FALSE(ReplacementKey::runtime(0) == key(0, 0, 0, 0, 0, false));
}

} // namespace
