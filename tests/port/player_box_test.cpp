// The message boxes' test answer: TK_BOX_ANSWER_MS's reading, and the button that answers.
#include "port/player_box.h"
#include "port_fixture.h"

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
        ::testing::internal::CaptureStdout();
        const int answer = port::askPlayer(box);
        said = ::testing::internal::GetCapturedStdout();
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
