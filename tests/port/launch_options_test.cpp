// Command-line options: values, rejections and the --input file.
#include "port/launch_options.h"
#include "port_fixture.h"
#include "support/captured_output.h"

#include <cmath>

namespace porttest {
namespace {

// Parses into a fresh record and returns it with what went to stderr and what the start should do.
port::LaunchOptions parse(std::vector<std::string> args, std::string* err = nullptr,
                          port::CommandLineAction* action = nullptr) {
    // The parser writes into one shared options record, so each parse starts from a reset one.
    // Without this, a width of 1920 accepted earlier in a test would still be there after a later
    // size was refused.
    port::launchOptions() = port::LaunchOptions{};
    // This word takes the place of the program name in argv[0]. It goes in before any pointer is
    // taken, because the insertion moves the strings.
    args.insert(args.begin(), "tamros-korvath");
    // The pointers lead into the strings of args, which live until this function returns. No null
    // pointer ends the array, so the count passed along is the parser's only bound.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    tktest::captureStderr();
    port::CommandLineAction result = port::parseCommandLine(int(argv.size()), argv.data());
    std::string text = tktest::capturedStderr();
    if (err)
        *err = text;
    if (action)
        *action = result;
    // Returned by value: a test keeps its own copy, which the reset in a later call leaves alone.
    return port::launchOptions();
}

// An expected -1 means refused, while 0 is the result of "auto", so the text "0" must not yield 0.
// Ratios from 0.1 to 10 pass with both ends included: 1:10 gives 0.1, but 1:11 is about 0.09 and
// is refused.
TEST(LaunchOptions, ParseAspect) {
    const std::pair<const char*, float> cases[] = {
        {"auto", 0.0f},   {"16:9", 16.0f / 9}, {"16/9", 16.0f / 9}, {"16x9", 16.0f / 9}, {"1.7778", 1.7778f},
        {"21:9", 21.0f / 9}, {"0", -1},        {"-2", -1},          {"16:0", -1},        {"16:9x", -1},
        {"wide", -1},     {"16;9", -1},        {"", -1},            {"Auto", -1},
        // Nothing that would make an infinite, zero or absurd window.
        {"inf", -1},      {"1e400", -1},       {"16:inf", -1},      {"1e400:1e399", -1}, {"1e-400", -1},
        {"nan", -1},      {"10", 10},          {"11", -1},          {"1:10", 0.1f},      {"1:11", -1},
    };
    for (auto [text, expected] : cases)
        EXPECT_NEAR(port::parseAspect(text), expected, 1e-4) << text;
}

TEST(LaunchOptions, ValuesAndRejections) {
    std::string err;
    // Both hidden-korvath options write the same field, so the later one wins and "b" replaces
    // "a".
    auto o = parse({"--window", "1920x1080", "--aspect", "21:9", "--ws-backgrounds", "zoom", "--disc", "/d/us.iso",
                    "--hidden-korvath", "a", "--hidden-korvath-variant", "b", "--map-viewer", "x", "--model-viewer",
                    "y", "--viewer-rest"},
                   &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(o.windowWidth, 1920u);
    EXPECT_EQ(o.windowHeight, 1080u);
    EXPECT_NEAR(o.aspect, 21.0f / 9, 1e-5);
    EXPECT_EQ(o.wsBackgrounds, port::kWsZoom);
    EXPECT_EQ(o.disc, "/d/us.iso");
    EXPECT_EQ(o.hiddenKorvath, "b");
    EXPECT_EQ(o.mapViewer, "x");
    EXPECT_EQ(o.modelViewer, "y");
    EXPECT_TRUE(o.viewerRest);

    // Every value here is refused, so the fields keep what a fresh record holds: 0, 0 and
    // pillarbox.
    o = parse({"--window", "1280x0", "--aspect", "16:0", "--ws-backgrounds", "Zoom", "--window", "1280"}, &err);
    EXPECT_EQ(o.windowWidth, 0u);
    EXPECT_EQ(o.aspect, 0.0f);
    EXPECT_EQ(o.wsBackgrounds, port::kWsPillarbox);
    // The whole text is compared, which checks that there is one message per refusal, in
    // command-line order, with the repeated --window reported twice.
    EXPECT_EQ(err,
              "Ignoring --window 1280x0 (expected <width>x<height>)\n"
              "Ignoring --aspect 16:0 (expected auto, 16:9 or a ratio)\n"
              "Ignoring --ws-backgrounds Zoom (pillarbox, stretch or zoom)\n"
              "Ignoring --window 1280 (expected <width>x<height>)\n");

    // A rejected value is still consumed; a word that is no option is skipped alone.
    o = parse({"--aspect", "--fullscreen"});
    EXPECT_FALSE(o.fullscreen);
    // Here the stray word takes nothing with it, so the option behind it still counts.
    o = parse({"disc.iso", "--fullscreen"});
    EXPECT_TRUE(o.fullscreen);
    // One option fills two fields: the room's name, and a marker in modelViewer.
    o = parse({"--room-viewer", "r1"});
    EXPECT_EQ(o.modelViewer, "(room)");
    EXPECT_EQ(o.roomViewer, "r1");
}

TEST(LaunchOptions, WindowSizesAreDigitsWithinLimits) {
    // Each side runs from 1 to 16384, in plain digits around a small x. 4294967297 is 2^32 + 1:
    // cut to 32 bits it would become 1 and pass, so the limit has to be checked on the full
    // number.
    const struct {
        const char* text;
        uint32_t width, height; // 0: refused
    } cases[] = {
        {"1920x1080", 1920, 1080}, {"1x1", 1, 1},       {"16384x16384", 16384, 16384}, {"-1x5", 0, 0},
        {"5x-1", 0, 0},            {"+800x600", 0, 0},  {"16385x600", 0, 0},           {"4294967297x600", 0, 0},
        {"800x600junk", 0, 0},     {"800 x600", 0, 0},  {"x600", 0, 0},                {"800x", 0, 0},
        {"0x600", 0, 0},           {"800X600", 0, 0},
    };
    for (const auto& c : cases) {
        std::string err;
        auto o = parse({"--window", c.text}, &err);
        EXPECT_EQ(o.windowWidth, c.width) << c.text;
        EXPECT_EQ(o.windowHeight, c.height) << c.text;
        // A message appears exactly when the size is refused, and a refused size leaves both sides
        // at 0, even if one of them was valid.
        EXPECT_EQ(err.empty(), c.width != 0) << c.text << ": " << err;
    }
}

TEST(LaunchOptions, HelpAndUnknownOptions) {
    using A = port::CommandLineAction;
    // Names are matched by case, so --Fullscreen is unknown, and an unknown option ahead of --help
    // leads to Refuse instead of the help text.
    const struct {
        std::vector<std::string> args;
        A action;
        const char* err;
    } cases[] = {
        {{"--help"}, A::ShowHelp, ""},
        {{"--fullscreen", "-h"}, A::ShowHelp, ""},
        {{"--bogus", "--help"}, A::Refuse, "Unknown option --bogus\n"},
        {{"--fullscreen", "-x"}, A::Refuse, "Unknown option -x\n"},
        {{"--Fullscreen"}, A::Refuse, "Unknown option --Fullscreen\n"},
        // Options of the setup and the console are known, a lone dash is a word, and a value may look like an option.
        {{"--setup", "--setup-auto", "--console", "--us-disc", "--help-me.iso", "-", "--disc", "-y"}, A::Start, ""},
    };
    for (const auto& c : cases) {
        std::string err;
        A action;
        parse(c.args, &err, &action);
        EXPECT_EQ(action, c.action) << c.args[0];
        EXPECT_EQ(err, c.err) << c.args[0];
    }
    EXPECT_NE(std::string(port::usageText()).find("--window <width>x<height>"), std::string::npos);
}

TEST(LaunchOptions, LastArgumentRules) {
    // An option that takes no value must still be read when it is the last argument.
    auto o = parse({"--fullscreen"});
    EXPECT_TRUE(o.fullscreen);
    // With nothing after it, --disc sets no path and gives up quietly; the window size parsed
    // before it stays.
    o = parse({"--window", "800x600", "--disc"});
    EXPECT_EQ(o.disc, "");
    EXPECT_EQ(o.windowWidth, 800u);
    o = parse({"--disc", "--fullscreen"});
    EXPECT_EQ(o.disc, "--fullscreen") << "the value after a named option is taken as it stands";
    EXPECT_FALSE(o.fullscreen);
}

TEST(LaunchOptions, InputScriptFromFile) {
    tktest::TempDir tmp("port-input");
    // The script ends in a carriage return, a line of blanks and newlines. All of that trailing
    // space is dropped, while the newline between the two commands stays.
    tktest::writeFile(tmp / "script.txt", "A 10\nB 20\r\n  \n");
    auto o = parse({"--input", "@" + (tmp / "script.txt").string()});
    EXPECT_EQ(o.inputScript, "A 10\nB 20");
    // Without the @ the argument is itself the script.
    o = parse({"--input", "START 5"});
    EXPECT_EQ(o.inputScript, "START 5");

    // An unreadable file leaves no script: "@name" is not a script to play.
    std::string err;
    o = parse({"--input", "@" + (tmp / "missing.txt").string()}, &err);
    EXPECT_EQ(o.inputScript, "");
    // The message gives the path without its leading @.
    EXPECT_EQ(err, "--input: cannot read " + (tmp / "missing.txt").string() + "\n");
}

} // namespace
} // namespace porttest
