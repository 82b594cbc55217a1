// The main loop: one iteration per display frame from the end of start-up to the shutdown, with
// its phases, pause rules, stall checks and quit rules.
#pragma once

#include <cstddef>
#include <cstdint>

namespace port {

// Runs until a quit event, TK_QUIT_AFTER, the menu's "Quit game" or the end of the game.
void runMainLoop();

// The hang reports' detail text (game frames, presentation, busy graphics threads); with mark set
// it only notes the frame count at the start of a stall.
void hangDetails(char* buffer, size_t size, bool mark);

// TK_QUIT_AFTER with atof; 0 when unset.
double quitAfterSeconds();
// TK_FREEZE_AT with strtoul base 10; 0 when unset.
unsigned freezeAtFrame();

namespace detail {

// The loop's own stall checks, on nanosecond times of the steady clock.
class StallChecks {
public:
    using Report = void (*)(const char* text, bool dump);
    using Line = void (*)(const char* text);
    using Dump = void (*)();

    // report: a hang report; line: a log line; dump: the scheduler's state after a game stall.
    StallChecks(int64_t now, uint32_t frameCount, Report report, Line line, Dump dump);
    // Once an iteration, after the hold decision: a pause or a long gap restarts both timers; then the two checks.
    void iteration(int64_t now, bool hidden, bool held, bool frozen, bool pipelined, uint32_t frameCount);
    // A frame was begun now.
    void frameBegun(int64_t now);
    // The frame was drawn to its end: the begin check is quiet again.
    void frameEnded() { beginStallReported_ = false; }
    bool gameStallReported() const { return gameStallReported_; }
    bool beginStallReported() const { return beginStallReported_; }

private:
    Report report_;
    Line line_;
    Dump dump_;
    int64_t lastBegun_, lastGameFrame_, lastIteration_;
    uint32_t lastCount_;
    bool gameStallReported_ = false;
    bool beginStallReported_ = false;
};

// The game frame each display frame shows, for the present record: where the display frame ran the game's
// frame itself (lockstep, and the frames that switch to and from interpolated presenting) the frame the
// game just ended; while presenting interpolated the shown tape's frame and blend. A display frame the
// presenter showed no new tape in (interpolated presenting just begun or begun again, the game's first
// tape still being captured) keeps the last picture, and so shows the frame that picture showed.
class FrameLabels {
public:
    struct Shown {
        int64_t frame = -1; // -1: none
        float blend = 1.0f;
    };
    // `lockstepFrame` is the count of game frames ended; `presents`, `gameFrame` and `alpha` the presenter's
    // count of its presents and its last one's tape frame and blend.
    Shown next(bool lockstep, uint32_t lockstepFrame, uint32_t presents, uint32_t gameFrame, float alpha);

private:
    Shown shown_;
    uint32_t presents_ = 0; // the presenter's count when a display frame last took its present
};

// The text of hangDetails from its parts.
void formatHangDetails(char* buffer, size_t size, uint32_t count, bool stopped, uint32_t countAtStop, bool pipelined,
                       const char* busy);

} // namespace detail

} // namespace port
