// The JSON reader, the reading of a release object (package, digest, page link) and the notes as display lines.
#include "updater_fixture.h"

#include "port/update/json_reader.h"
#include "port/update/release_record.h"

namespace updtest {
namespace {

namespace upd = port::update;
using upd::JsonValue;
using Kind = upd::NoteLine::Kind;

// Builds arrays inside arrays: nested(2) is "[[]]". It serves to find the reader's depth limit,
// which lies between 64, accepted, and 65, refused.
std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// The refused texts cover content after the first value, trailing commas, missing separators,
// unknown or short escapes, unclosed strings and incomplete literals. White space around the value
// is allowed.
TEST(UpdaterJson, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {" \r\n\t{\"a\": [1, true, null, \"x\"]}\n ", true},
        {"{} {}", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1,}", false},
        {"\"\\x\"", false},
        {"\"open", false},
        {"\"ends in backslash\\", false},
        {"\"\\u12\"", false},
        {"abc", false},
        {"tru", false},
        {"", false},
        {nested(64), true},
        {nested(65), false},
    };
    for (const Case& c : cases) {
        JsonValue v;
        // The nested texts are 128 and 130 characters long, so the failure message shows only the
        // first 80.
        EXPECT_EQ(upd::parseJson(c.text, v), c.ok) << c.text.substr(0, 80);
    }
}

TEST(UpdaterJson, StringsAndNumbers) {
    struct Case {
        std::string text;
        std::string expected;
    } strings[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83dabcdef")", "\xEF\xBF\xBD" "abcdef"},
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD"},
        {R"("\ude00")", "\xEF\xBF\xBD"},
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {"\"raw\x01\xE2\x82\xAC\"", "raw\x01\xE2\x82\xAC"},
    };
    for (const auto& c : strings) {
        JsonValue v;
        ASSERT_TRUE(upd::parseJson(c.text, v)) << c.text;
        EXPECT_EQ(v.type, JsonValue::String);
        EXPECT_EQ(v.text, c.expected) << c.text;
    }
    // Number reading is lenient: what can be read from the front counts and the rest is dropped,
    // so "1.2.3" gives 1.2 and a lone "-" gives 0. A leading plus is accepted as well.
    struct Num {
        const char* text;
        double expected;
    } numbers[] = {{"1e3", 1000}, {"-", 0}, {"1.2.3", 1.2}, {"-12.5", -12.5}, {"+4", 4}};
    for (const auto& n : numbers) {
        JsonValue v;
        ASSERT_TRUE(upd::parseJson(n.text, v)) << n.text;
        EXPECT_EQ(v.type, JsonValue::Number);
        EXPECT_DOUBLE_EQ(v.number, n.expected) << n.text;
    }
    JsonValue v;
    ASSERT_TRUE(upd::parseJson(R"({"k":1,"k":2,"s":"t"})", v));
    EXPECT_EQ(v.member("k").number, 1); // the first of a repeated key
    EXPECT_EQ(v.member("s").asString(), "t");
    // Accessors do not convert or fail: a number read as a string gives an empty one, and a
    // missing key gives a Null value. Code reading a release can therefore ask for fields without
    // checking first.
    EXPECT_EQ(v.member("k").asString(), "");
    EXPECT_EQ(v.member("missing").type, JsonValue::Null);
}

// Parses release objects against a made-up site, so the page links expected below depend on the
// host, owner and repository set here and not on the program's own defaults.
class ReleaseRecordTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        upd::ReleaseSite site;
        site.apiHost = "api.example";
        site.siteHost = "releases.example";
        site.siteOrigin = "https://releases.example";
        site.owner = "o";
        site.repository = "r";
        upd::testing::setReleaseSite(site);
    }
    // Reads a release object given as JSON text.
    bool read(const std::string& json, upd::LatestRelease& r) {
        JsonValue v;
        // Checked apart from the result, so a typing mistake in a test's JSON shows up as such and
        // is not taken for a refused release.
        EXPECT_TRUE(upd::parseJson(json, v)) << json;
        return upd::parseLatestRelease(v, r);
    }
};

// A tag needs "v" or "V" followed directly by a digit, so "v.1" and a bare "v" are refused. Draft
// and prerelease count only as a JSON true; the string "true" does not exclude a release.
TEST_F(ReleaseRecordTest, WhichReleasesAreAccepted) {
    struct Case {
        const char* json;
        bool accepted;
    } cases[] = {
        {R"({"tag_name":"v1.2.3"})", true},
        {R"({"tag_name":"V2"})", true},
        {R"({"tag_name":"1.2.3"})", false},
        {R"({"tag_name":"v.1"})", false},
        {R"({"tag_name":"v"})", false},
        {R"({"tag_name":7})", false},
        {R"({"tag_name":"v1","draft":true})", false},
        {R"({"tag_name":"v1","prerelease":true})", false},
        {R"({"tag_name":"v1","draft":"true"})", true},
        {R"(["v1"])", false},
    };
    for (const Case& c : cases) {
        upd::LatestRelease r;
        EXPECT_EQ(read(c.json, r), c.accepted) << c.json;
    }
}

TEST_F(ReleaseRecordTest, FieldsOfAFullRelease) {
    upd::LatestRelease r;
    ASSERT_TRUE(read(R"({
        "tag_name": "v1.2.0", "name": "**Big** update \u2014 \u201Cfast\u201D \ud83d\ude00",
        "html_url": "https://releases.example/o/r/releases/tag/v1.2.0",
        "published_at": "2025-03-04T05:06:07Z", "body": "## New\n- one",
        "assets": [
          {"name": "TamrosKorvathRecompiled-1.2.0-windows-x64.zip", "size": 5},
          {"name": "TamrosKorvathRecompiled-1.2.0-linux-x64.zip", "size": 1000,
           "browser_download_url": "https://releases.example/dl", "digest": "SHA256:)" +
                         std::string(64, 'A') + R"("},
          {"name": "TamrosKorvathPC-1.2.0-linux-x64.zip", "size": 9}]})",
                     r));
    EXPECT_EQ(r.tag, "v1.2.0");
    EXPECT_EQ(r.version, "1.2.0");
    // The bold marks are gone, the long dash and curly quotes have become ASCII, and the emoji is
    // dropped together with the space before it.
    EXPECT_EQ(r.name, "Big update - \"fast\"");
    EXPECT_EQ(r.pageUrl, "https://releases.example/o/r/releases/tag/v1.2.0");
    EXPECT_EQ(r.date, "2025-03-04");
    EXPECT_EQ(r.notes, (std::vector<upd::NoteLine>{{Kind::Heading, "New", 0}, {Kind::Bullet, "one", 0}}));
    EXPECT_EQ(r.assetName, "TamrosKorvathRecompiled-1.2.0-linux-x64.zip"); // the first accepted one
    EXPECT_EQ(r.size, 1000u);
    EXPECT_EQ(r.downloadUrl, "https://releases.example/dl");
    // The prefix is matched whatever its case, and the digits are stored in lower case.
    EXPECT_EQ(r.sha256, std::string(64, 'a'));
    EXPECT_EQ(r.sha256Source, "the release's asset digest");
}

TEST_F(ReleaseRecordTest, PageLinkStaysOnTheReleaseSite) {
    // One link has another host, one has a host that merely begins with the site's name, and one
    // uses plain http. A simple prefix check on the host would let the second through.
    for (const char* url : {"https://elsewhere.example/x", "https://releases.example.evil/o", "http://releases.example/x"}) {
        upd::LatestRelease r;
        // A bad link does not refuse the release. It is replaced by one built from the site's
        // origin, owner, repository and tag.
        ASSERT_TRUE(read(std::string(R"({"tag_name":"v3","html_url":")") + url + "\"}", r));
        EXPECT_EQ(r.pageUrl, "https://releases.example/o/r/releases/tag/v3") << url;
    }
}

TEST_F(ReleaseRecordTest, DigestComesOnlyFromTheAsset) {
    const std::string hash(64, 'b');
    // The notes give a well-formed hash beside the package name, once in plain text and once as a
    // table row. It must not be picked up, even when the asset's digest is unusable. The doubled
    // backslash leaves \n for the JSON reader to decode.
    const std::string notes = "`TamrosKorvathPC-1-linux-x64.zip` " + hash + "\\n| TamrosKorvathPC-1-linux-x64.zip | " + hash;
    struct Case {
        std::string digest;
        std::string expected;
    } cases[] = {
        {"\"sha256:" + std::string(64, 'C') + "\"", std::string(64, 'c')},
        {"\"sha256:" + std::string(63, 'c') + "\"", ""},
        {"\"sha256:" + std::string(65, 'c') + "\"", ""},
        {"\"md5:" + std::string(64, 'c') + "\"", ""},
        {"null", ""},
    };
    for (const Case& c : cases) {
        upd::LatestRelease r;
        ASSERT_TRUE(read(R"({"tag_name":"v1","body":")" + notes +
                             R"(","assets":[{"name":"TamrosKorvathPC-1-linux-x64.zip","digest":)" + c.digest + "}]}",
                         r));
        // A digest one digit short or long, of another kind or null leaves the hash empty, and the
        // source text is then empty too. The release itself is still accepted.
        EXPECT_EQ(r.sha256, c.expected) << c.digest;
        EXPECT_EQ(r.sha256Source, c.expected.empty() ? "" : "the release's asset digest");
    }
}

// Two prefixes are accepted, and the part between prefix and ending may even be empty, as in the
// name with two hyphens. Slashes, spaces and shell characters are refused there. "1..2" has no
// other forbidden character, so it shows that two dots in a row are enough to refuse a name.
TEST_F(ReleaseRecordTest, PackageNamesAndSizes) {
    struct Case {
        const char* name;
        bool accepted;
    } names[] = {
        {"TamrosKorvathRecompiled-9.9-linux-x64.zip", true},
        {"TamrosKorvathPC-1-linux-x64.zip", true},
        {"TamrosKorvathRecompiled--linux-x64.zip", true},
        {"TamrosKorvathRecompiled-1.2-windows-x64.zip", false},
        {"TamrosKorvathRecompiled-1.2-linux-x64.tar.gz", false},
        {"Other-1.2-linux-x64.zip", false},
        {"TamrosKorvathRecompiled-../../x-linux-x64.zip", false},
        {"TamrosKorvathRecompiled-a b-linux-x64.zip", false},
        {"TamrosKorvathRecompiled-$(id)-linux-x64.zip", false},
        {"TamrosKorvathRecompiled-1..2-linux-x64.zip", false},
    };
    for (const Case& c : names) EXPECT_EQ(upd::isAcceptedPackageName(c.name), c.accepted) << c.name;

    // A size that is negative, fractional, too large or not a number becomes 0, and the release is
    // still accepted. The last value is 2 to the power 53; up to there a double, the type the
    // reader stores numbers in, holds every whole number exactly.
    struct Size {
        const char* json;
        uint64_t expected;
    } sizes[] = {{"1000", 1000}, {"-1", 0}, {"1e300", 0}, {"12.5", 0}, {"\"1000\"", 0}, {"9007199254740992", 9007199254740992ull}};
    for (const Size& s : sizes) {
        upd::LatestRelease r;
        ASSERT_TRUE(read(std::string(R"({"tag_name":"v1","assets":[{"name":"TamrosKorvathPC-1-linux-x64.zip","size":)") +
                             s.json + "}]}",
                         r));
        EXPECT_EQ(r.size, s.expected) << s.json;
    }
}

TEST(UpdaterNotes, DisplayLines) {
    std::vector<upd::NoteLine> lines;
    // Blank lines at the start and end vanish, while the run of them in the middle gives a single
    // Gap. A hyphen makes a bullet only with a space and text after it, and two spaces of indent
    // raise the level to 1. Table cells are joined by three spaces. Table separators, rules and
    // HTML comments, also those over several lines, leave no line and no gap.
    upd::parseReleaseNotes("\n\n## What's new\r\n"
                           "Plain **bold** and [a link](https://x/y) and `code`\n"
                           "  - nested item\n"
                           "* top item\n"
                           "-\n"
                           "-not a bullet\n"
                           "\n\n"
                           "| Cell one | Cell two |\n"
                           "|---|:---:|\n"
                           "---\n"
                           "<!-- hidden\n"
                           "still hidden\n"
                           "end -->\n"
                           "<!-- one line -->\n"
                           "after\n"
                           "\n\n",
                           lines);
    std::vector<upd::NoteLine> expected = {
        {Kind::Heading, "What's new", 0},
        {Kind::Text, "Plain bold and a link and code", 0},
        {Kind::Bullet, "nested item", 1},
        {Kind::Bullet, "top item", 0},
        {Kind::Text, "-", 0},
        {Kind::Text, "-not a bullet", 0},
        {Kind::Gap, "", 0},
        {Kind::Text, "Cell one   Cell two", 0},
        {Kind::Text, "after", 0},
    };
    // Whole lists are compared, so an extra, missing or reordered line fails as well as a wrong
    // kind or level.
    EXPECT_EQ(lines, expected);
}

// Typographic signs become ASCII: the ellipsis turns into three dots, the bullet into "*", the
// arrow into "->" and the no-break space into a plain one. The accented letter stays, but the
// emoji is removed. Only doubled marks are stripped, so "_single_" and "*one*" keep theirs, and an
// unclosed link stays as written. Stray or cut-off UTF-8 bytes are dropped: removing the lone 0x80
// leaves the two spaces around it, while spaces at the end are trimmed.
TEST(UpdaterNotes, PlainText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"A \xE2\x80\x94 \xE2\x80\x9Cquote\xE2\x80\x9D \xE2\x80\x98s\xE2\x80\x99", "A - \"quote\" 's'"},
        {"dots\xE2\x80\xA6 \xE2\x80\xA2 arrow \xE2\x86\x92 x", "dots... * arrow -> x"},
        {"caf\xC3\xA9\xC2\xA0ok \xF0\x9F\x98\x80", "caf\xC3\xA9 ok"},
        {"__under__ _single_ *one*", "under _single_ *one*"},
        {"[unclosed link", "[unclosed link"},
        {"trailing \t ", "trailing"},
        {"lone \x80 byte \xE2\x80", "lone  byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(upd::simplifyNoteText(c.in), c.out) << c.in;
}

} // namespace
} // namespace updtest
