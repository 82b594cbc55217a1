// The message boxes' test answer: TK_BOX_ANSWER_MS's reading, and the button that answers.
#include "port/player_box.h"
#include "port_fixture.h"
#include "support/captured_output.h"

#include <string>
#include <vector>

namespace porttest {
namespace {

TEST(BoxAnswer, OnlyAWholeNumberOfMillisecondsUpToTenMinutesIsATime) {
    struct Case {
        const char* text;
        long ms;
    };
    const Case cases[] = {
        {nullptr, -1}, {"0", 0}, {"18000", 18000}, {"600000", 600000}, {"600001", -2}, {"99999999999999999999", -2},
        {"", -2}, {"-5", -2}, {"12x", -2}, {" 12", -2}, {"1.5", -2},
    };
    for (const Case& c : cases) EXPECT_EQ(port::detail::boxAnswerMs(c.text), c.ms) << (c.text ? c.text : "(unset)");
}

// The system's box draws each line of its text as it stands: the text is broken to fit, blanks and
// slashes being the places to break, and nothing of it is lost.
TEST(BoxText, LongLinesAreBrokenAndNothingIsLost) {
    const std::string deep = "/home/player/" + std::string(40, 'g') + "/" + std::string(30, 'h') + "/" +
                             std::string(100, 'x') + "/Tamro game.iso";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines; // empty: only checked for length and content
    };
    const Case cases[] = {
        {"short lines stay", "Line one\n\nLine three", {"Line one", "", "Line three"}},
        {"words wrap at blanks", "aaaa bbbb cccc dddd", {"aaaa bbbb", "cccc dddd"}},
        {"a long word is broken after its slashes", "see /abc/defgh/ij end", {"see", "/abc/", "defgh/ij", "end"}},
        {"a word without slashes is broken at the width", "x 0123456789abc y", {"x", "0123456789", "abc y"}},
        {"a refused --disc path", "Could not open the disc image " + deep + " given with --disc: Could not read "
                                  "the disc image: " + deep + " is a named pipe, not a disc image file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t width = c.lines.empty() ? 72 : 10;
        const std::string wrapped = port::detail::wrapBoxText(c.text, width);
        std::vector<std::string> lines;
        for (size_t at = 0;;) {
            const size_t end = wrapped.find('\n', at);
            lines.push_back(wrapped.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (!c.lines.empty()) EXPECT_EQ(lines, c.lines);
        for (const std::string& line : lines) EXPECT_LE(line.size(), width) << line;
        // Only line breaks were added, in place of a blank or between two characters.
        std::string joined, original;
        for (char ch : wrapped) if (ch != '\n' && ch != ' ') joined += ch;
        for (char ch : c.text) if (ch != '\n' && ch != ' ') original += ch;
        EXPECT_EQ(joined, original);
    }
    // The reason reads on from the path's last piece.
    const std::string refused = port::detail::wrapBoxText("image " + deep + " is a named pipe", 72);
    EXPECT_NE(refused.find("/Tamro game.iso is a named pipe"), std::string::npos) << refused;
}

class BoxAnswerTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        unsetenv("TK_BACKGROUND");
        setenv("TK_BOX_ANSWER_MS", "0", 1);
    }
    void TearDown() override {
        unsetenv("TK_BOX_ANSWER_MS");
        ShellTest::TearDown();
    }
    // The answer to a box of these buttons, and what it said.
    int ask(std::vector<SDL_MessageBoxButtonData> buttons, std::string& said) {
        SDL_MessageBoxData box{};
        box.title = "Tamro's Korvath Recompiled";
        box.message = "First line\nsecond line";
        box.numbuttons = int(buttons.size());
        box.buttons = buttons.data();
        tktest::captureStdout();
        const int answer = port::askPlayer(box);
        said = tktest::capturedStdout();
        return answer;
    }
};

// The answer is the player's likeliest: the button Return presses, else the first.
TEST_F(BoxAnswerTest, TheDefaultButtonAnswersAfterTheSetTime) {
    std::string said;
    EXPECT_EQ(ask({{0, 7, "Reset"}, {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 4, "Start"}}, said), 4);
    EXPECT_EQ(said.substr(0, said.find("after")),
              "[box] shown, to be answered in 0 ms: First line\n[box] answered ");
    EXPECT_NE(said.find(" ms: Start\n"), std::string::npos) << said;
    EXPECT_EQ(ask({{0, 7, "Reset"}, {0, 4, "Start"}}, said), 7);
    EXPECT_EQ(ask({}, said), -1);
    // TK_BACKGROUND: no box at all.
    setenv("TK_BACKGROUND", "1", 1);
    EXPECT_EQ(ask({{0, 7, "Reset"}}, said), -1);
    EXPECT_EQ(said, "");
}

} // namespace
} // namespace porttest
