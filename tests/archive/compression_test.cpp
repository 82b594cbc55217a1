// Yaz0 and Yay0: round trips through both encoders and both decoders, and the
// runtime decoder's behaviour on short or damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "archive_fixtures.h"
#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"

using namespace archive_test;
namespace rarc = recomp::rarc;

namespace {

// Checks compression by running each encoder's output through both the runtime and the setup
// decoder, then by feeding the decoders hand-made streams. The codec table pairs encoders with the
// decoders for their format, and the round-trip test crosses it with the sample corpus. The
// remaining tests pin compression ratio, handling of short or inconsistent streams, the
// literal-only Yay0 layout and memory reserved for false size claims.
struct Codec {
    const char* name;
    Bytes (*encode)(const Bytes&);
    Bytes (*runtimeDecode)(std::span<const uint8_t>);
    std::vector<uint8_t> (*setupDecode)(std::span<const uint8_t>);
};

// Captureless lambdas convert to the plain function pointers of the table. The reference rows
// matter because an encoder and decoder sharing the same mistake would still round-trip with each
// other.
const Codec kCodecs[] = {
    {"yaz0", [](const Bytes& b) { return rarc::encodeYaz0(b); }, rarc::decodeYaz0, setup::decodeYaz0},
    {"yay0", [](const Bytes& b) { return rarc::encodeYay0(b); }, rarc::decodeYay0, setup::decodeYay0},
    {"yaz0-reference", referenceYaz0, rarc::decodeYaz0, setup::decodeYaz0},
    {"yay0-reference", referenceYay0, rarc::decodeYay0, setup::decodeYay0},
};

// The declared size is written as given and never compared with the body, so a case can make the
// two disagree. The body starts with its first code byte.
Bytes yaz0(uint32_t declared, Bytes body) {
    Bytes out{'Y', 'a', 'z', '0', uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8),
              uint8_t(declared), 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(Compression, EveryEncoderRoundTripsThroughBothDecoders) {
    for (const Codec& codec : kCodecs) {
        for (const Sample& s : corpus()) {
            SCOPED_TRACE(std::string(codec.name) + " / " + s.name);
            Bytes packed = codec.encode(s.data);
            EXPECT_EQ(codec.runtimeDecode(packed), s.data);
            EXPECT_EQ(codec.setupDecode(packed), s.data);
            // These two calls are not told the format, so they also check that it is recognised
            // from the data.
            EXPECT_EQ(rarc::decompress(packed), s.data);
            EXPECT_EQ(setup::decompressArchive(packed), s.data);
        }
    }
}

TEST(Compression, LibraryEncodersCompressRepetitiveData) {
    for (const Sample& s : corpus()) {
        if (s.name != "text" && s.name != "run5000") continue;
        SCOPED_TRACE(s.name);
        // For run5000 the limit is 500 bytes; for the text sample, 20,026 bytes long, it is 2,002.
        EXPECT_LT(rarc::encodeYaz0(s.data).size(), s.data.size() / 10);
        EXPECT_LT(rarc::encodeYay0(s.data).size(), s.data.size() / 10);
    }
}

TEST(Compression, RandomBuffersRoundTrip) {
    std::mt19937 rng(99);
    for (int round = 0; round < 30; ++round) {
        Bytes data(rng() % 6000);
        // An alphabet of 1 yields a buffer of zeros only, the extreme case of one long run.
        const int alphabet = 1 + static_cast<int>(rng() % 8);  // small alphabets give many matches
        for (auto& b : data) b = uint8_t(rng() % alphabet);
        SCOPED_TRACE(round);
        EXPECT_EQ(rarc::decodeYaz0(rarc::encodeYaz0(data)), data);
        EXPECT_EQ(rarc::decodeYay0(rarc::encodeYay0(data)), data);
    }
}

TEST(Compression, RuntimeDecoderStopsQuietly) {
    // Literal 'A', then a reference of distance 1 with the long form: 0x00 0x00 count.
    struct Case {
        const char* name;
        Bytes file;
        Bytes expected;
    };
    // In code byte 0x80 the first item is a literal and the second a reference. 0x30 0x00 copies 3
    // + 2 = 5 bytes, giving 6 in all despite a declared 2. In the 0xC0 case, 0x10 0x05 means
    // distance 6 with only two bytes written, so decoding ends there and keeps "AB".
    const Case cases[] = {
        {"distance-1 long run repeats one byte", yaz0(19, {0x80 | 0x00, 'A', 0x00, 0x00, 0x00}), Bytes(19, 'A')},
        {"missing count byte reads as 18", yaz0(100, {0x80, 'A', 0x00, 0x00}), Bytes(19, 'A')},
        {"last reference runs past the declared size", yaz0(2, {0x80, 'A', 0x30, 0x00}), Bytes(6, 'A')},
        {"reference before the output start", yaz0(10, {0xC0, 'A', 'B', 0x10, 0x05}), toBytes("AB")},
        {"stream ends early", yaz0(100, {0xFF, 'a', 'b', 'c'}), toBytes("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rarc::decodeYaz0(c.file), c.expected);
    }
    // A 100-byte declaration whose data encodes only 40 bytes.
    Bytes forty = rarc::encodeYaz0(Bytes(40, 7));
    // Byte 7 is the low byte of the big-endian size, whose upper bytes are zero for 40.
    forty[7] = 100;
    EXPECT_EQ(rarc::decodeYaz0(forty).size(), 40u);
}

TEST(Compression, DecompressPassesOtherDataThrough) {
    Bytes shortYaz0 = toBytes("Yaz0");
    // One byte short of the 16-byte header, so the magic alone must not start a decode.
    shortYaz0.resize(15, 1);
    EXPECT_EQ(rarc::decompress(shortYaz0), shortYaz0);
    Bytes shortYay0 = toBytes("Yay0");
    shortYay0.resize(15, 1);
    EXPECT_EQ(setup::decompressArchive(shortYay0), shortYay0);
    Bytes rarcFile = nestedArchive(1);
    EXPECT_EQ(rarc::decompress(rarcFile), rarcFile);
}

TEST(Compression, WrapYay0Layout) {
    struct Case {
        size_t size;
        size_t wrapped;
        uint32_t offsets;
    };
    // Every byte is a literal, so the size is 16, plus four bytes per started group of 32, plus
    // the data. For 33 bytes that is 16 + 8 + 33 = 57, with the data at 24.
    for (const Case& c : {Case{0, 16, 16}, Case{1, 21, 20}, Case{33, 57, 24}}) {
        SCOPED_TRACE(c.size);
        Bytes data(c.size);
        for (size_t i = 0; i < c.size; ++i) data[i] = uint8_t(i * 7);
        Bytes w = rarc::wrapYay0(data);
        ASSERT_EQ(w.size(), c.wrapped);
        // With no links, the link and chunk offsets are equal. They stay below 256 here, so
        // comparing their low bytes is enough.
        EXPECT_EQ(w[11], c.offsets);
        EXPECT_EQ(w[15], c.offsets);
        for (size_t i = 16; i < c.offsets; ++i) EXPECT_EQ(w[i], 0xFF);
        EXPECT_EQ(setup::wrapYay0(data), w);
        EXPECT_EQ(rarc::decompress(w), data);
        EXPECT_EQ(setup::decompressArchive(w), data);
    }
    Bytes zero = rarc::wrapYay0(Bytes{});
    EXPECT_TRUE(rarc::decodeYay0(zero).empty());
}

TEST(Compression, HugeDeclaredSizeReservesOnlyWhatTheInputCanMake) {
    // 4 GiB declared, a handful of bytes of data.
    Bytes z = yaz0(0xFFFFFFFFu, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8});
    Bytes out = rarc::decodeYaz0(z);
    EXPECT_EQ(out.size(), 8u);
    // The capacity shows what was reserved, which the size would not: trusting the header would
    // ask for 4 GiB, while the limit here is 1 MiB.
    EXPECT_LT(out.capacity(), size_t(1) << 20);
    Bytes y = rarc::wrapYay0(Bytes(40, 3));
    y[4] = y[5] = y[6] = y[7] = 0xFF;
    out = rarc::decodeYay0(y);
    EXPECT_EQ(out.size(), 40u);
    EXPECT_LT(out.capacity(), size_t(1) << 20);
    // The same stream that the runtime decoder cuts short at 40 bytes is an error for setup's
    // decoder.
    EXPECT_THROW(setup::decodeYay0(y), std::runtime_error);
}
