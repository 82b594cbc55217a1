// Message boxes: the player's wait on them (no hang), or a set time's wait in whole-program tests; a
// box's own process ends with the program.
#include "port/player_box.h"

#include "port/diagnostics/hang_watch.h"
#include "port/log_line.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace port {

namespace {

constexpr long kLongestAnswerMs = 600000;
// Characters per line of a box's text.
constexpr size_t kBoxColumns = 72;

// SDL draws an X11 box in a process it forks and waits for. Boxes up at the same time: one per thread
// that asks, a handful at most.
constexpr int kBoxSlots = 8;
// SDL turns these into a quit event that only the main loop reads.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

// A page shared with the box processes: each writes its pid into the slot of the thread that shows it.
std::atomic<pid_t>* g_boxPids = nullptr;
std::atomic<bool> g_slotUsed[kBoxSlots];

// The quit signals while boxes are up: this file's handlers replace SDL's from the first box to the last.
std::mutex g_quitMu; // guards the five below and the handlers' changes
int g_mainBoxes = 0;
int g_otherBoxes = 0;
bool g_quitTaken = false; // this file's handler is in place; g_savedQuit holds what it replaced
struct sigaction g_savedQuit[std::size(kQuitSignals)];
bool g_quitWatcher = false; // the thread that runs g_quitEnd runs
std::atomic<void (*)()> g_quitEnd{nullptr};
sem_t g_quitSem;

thread_local bool t_showing = false;
thread_local int t_slot = -1;
thread_local pid_t t_parent = 0;

// In a process forked while this thread shows its box: it is killed when the thread that waits on it
// ends, and it ends at once when the program ended before that was set.
void boxProcessStarts() {
    if (!t_showing) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != t_parent) _exit(1);
    if (g_boxPids && t_slot >= 0) g_boxPids[t_slot].store(getpid());
}

void prepareBoxProcesses() {
    void* page = mmap(nullptr, sizeof(std::atomic<pid_t>) * kBoxSlots, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) g_boxPids = new (page) std::atomic<pid_t>[kBoxSlots]{};
    pthread_atfork(nullptr, nullptr, boxProcessStarts);
}

// A quit signal while the main thread waits on a box: nothing would read the quit, so the box and the
// program end at once, as they would without SDL's handler.
void endWithTheBox(int sig) {
    endPlayerBoxes();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A quit signal while another thread waits on a box: the main loop may itself wait on that thread and
// never read SDL's quit, so the run's end (setQuitDuringBox) comes from a thread of its own.
void quitDuringOtherBox(int) { sem_post(&g_quitSem); }

[[noreturn]] void runQuitEnds() {
    for (;;) {
        if (sem_wait(&g_quitSem) != 0) continue; // interrupted by a signal
        if (void (*end)() = g_quitEnd.load()) end();
    }
}

// Under g_quitMu: the quit signals' handler for the boxes up now; SDL's once none is.
void chooseQuitHandler() {
    using Handler = void (*)(int);
    const Handler handler = g_mainBoxes > 0                      ? endWithTheBox
                            : g_otherBoxes > 0 && g_quitWatcher ? quitDuringOtherBox
                                                                 : nullptr;
    for (size_t i = 0; i < std::size(kQuitSignals); ++i) {
        if (handler) {
            struct sigaction sa{};
            sa.sa_handler = handler;
            sigemptyset(&sa.sa_mask);
            sigaction(kQuitSignals[i], &sa, g_quitTaken ? nullptr : &g_savedQuit[i]);
        } else if (g_quitTaken) {
            sigaction(kQuitSignals[i], &g_savedQuit[i], nullptr);
        }
    }
    g_quitTaken = handler != nullptr;
}

// Under g_quitMu, once a box is up on a thread other than the main one and an end is set.
void startQuitWatcher() {
    if (g_quitWatcher || !g_quitEnd.load() || sem_init(&g_quitSem, 0, 0) != 0) return;
    try {
        std::thread(runQuitEnds).detach();
        g_quitWatcher = true;
    } catch (const std::system_error&) {
        sem_destroy(&g_quitSem); // SDL's quit stays: the main loop ends the run when it is not held
    }
}

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

// One box of this thread while it is shown.
class ShownBox {
public:
    ShownBox() {
        static std::once_flag once;
        std::call_once(once, prepareBoxProcesses);
        for (int i = 0; i < kBoxSlots && t_slot < 0; ++i) {
            bool used = false;
            if (g_slotUsed[i].compare_exchange_strong(used, true)) t_slot = i;
        }
        t_parent = getpid();
        t_showing = true;
        mainThread_ = onMainThread();
        std::lock_guard<std::mutex> g(g_quitMu);
        if (mainThread_) {
            ++g_mainBoxes;
        } else {
            ++g_otherBoxes;
            startQuitWatcher();
        }
        chooseQuitHandler();
    }
    ~ShownBox() {
        {
            std::lock_guard<std::mutex> g(g_quitMu);
            --(mainThread_ ? g_mainBoxes : g_otherBoxes);
            chooseQuitHandler();
        }
        t_showing = false;
        if (t_slot < 0) return;
        if (g_boxPids) g_boxPids[t_slot].store(0);
        g_slotUsed[t_slot].store(false);
        t_slot = -1;
    }
    ShownBox(const ShownBox&) = delete;
    ShownBox& operator=(const ShownBox&) = delete;

private:
    bool mainThread_ = false;
};

// The button Return presses, else the first; null for a box without buttons.
const SDL_MessageBoxButtonData* defaultButton(const SDL_MessageBoxData& box) {
    for (int i = 0; i < box.numbuttons; ++i)
        if (box.buttons[i].flags & SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) return &box.buttons[i];
    return box.numbuttons > 0 ? &box.buttons[0] : nullptr;
}

std::string firstLine(const char* text) {
    const std::string s = text ? text : "";
    return s.substr(0, s.find('\n'));
}

// The wait a shown box would have been, answered by its default button.
int answerAfter(const SDL_MessageBoxData& box, long ms) {
    const SDL_MessageBoxButtonData* button = defaultButton(box);
    detail::logLine("[box] shown, to be answered in " + std::to_string(ms) + " ms: " + firstLine(box.message));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    detail::logLine("[box] answered after " + std::to_string(waited.count()) + " ms: " +
                    (button ? button->text : "(no button)"));
    return button ? button->buttonID : -1;
}

// The hang-up as a SIGTERM to the process, which any thread that does not block it takes.
void hangUpAsTerm(int) {
    const int saved = errno;
    kill(getpid(), SIGTERM);
    errno = saved;
}

} // namespace

void quitOnHangUp() {
    struct sigaction old{};
    if (sigaction(SIGHUP, nullptr, &old) != 0 || (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)) return;
    struct sigaction sa{};
    sa.sa_handler = hangUpAsTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

namespace detail {

std::string wrapBoxText(const std::string& text, size_t columns) {
    if (columns == 0) return text;
    std::string out;
    bool any = false;
    auto emit = [&](const std::string& line) {
        if (any) out += '\n';
        out += line;
        any = true;
    };
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.size() <= columns) {
            emit(line);
        } else {
            std::string current;
            bool held = false; // current holds a word
            size_t pos = 0;
            while (pos <= line.size()) {
                const size_t space = line.find(' ', pos);
                std::string word = line.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
                pos = space == std::string::npos ? line.size() + 1 : space + 1;
                // A word longer than a line (a path, mostly) takes lines of its own, broken after a '/'
                // where there is one, and never inside a UTF-8 sequence.
                if (word.size() > columns) {
                    if (held) emit(current);
                    held = false;
                    while (word.size() > columns) {
                        const size_t slash = word.rfind('/', columns - 1);
                        size_t cut = slash == std::string::npos || slash == 0 ? columns : slash + 1;
                        while (cut > 1 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
                        emit(word.substr(0, cut));
                        word.erase(0, cut);
                    }
                    if (word.empty()) continue;
                }
                if (!held) {
                    current = word;
                    held = true;
                } else if (current.size() + 1 + word.size() <= columns) {
                    current += ' ';
                    current += word;
                } else {
                    emit(current);
                    current = word;
                }
            }
            if (held) emit(current);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

long boxAnswerMs(const char* text) {
    if (!text) return -1;
    if (!*text) return -2;
    long ms = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -2;
        ms = ms * 10 + (*p - '0');
        if (ms > kLongestAnswerMs) return -2;
    }
    return ms;
}

} // namespace detail

int askPlayer(const SDL_MessageBoxData& box) {
    if (std::getenv("TK_BACKGROUND")) return -1;
    const char* answer = std::getenv("TK_BOX_ANSWER_MS");
    const long ms = detail::boxAnswerMs(answer);
    if (ms == -2)
        detail::logLine(std::string("[box] TK_BOX_ANSWER_MS=") + answer + " is not a time from 0 to " +
                        std::to_string(kLongestAnswerMs) + " ms: the box waits for the player");
    PlayerWait wait;
    ShownBox shownBox;
    if (ms >= 0) return answerAfter(box, ms);
    // The system's box does not wrap: one long line (a deep path) would run off the screen.
    const std::string wrapped = detail::wrapBoxText(box.message ? box.message : "", kBoxColumns);
    SDL_MessageBoxData shown = box;
    shown.message = wrapped.c_str();
    int button = -1;
    if (!SDL_ShowMessageBox(&shown, &button)) return -1;
    return button;
}

void tellPlayer(SDL_MessageBoxFlags flags, const char* title, const char* text) {
    const SDL_MessageBoxButtonData ok{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0,
                                      "OK"};
    SDL_MessageBoxData box{};
    box.flags = flags;
    box.title = title;
    box.message = text;
    box.numbuttons = 1;
    box.buttons = &ok;
    askPlayer(box);
}

void setQuitDuringBox(void (*end)()) { g_quitEnd.store(end); }

void endPlayerBoxes() {
    if (!g_boxPids) return;
    for (int i = 0; i < kBoxSlots; ++i) {
        const pid_t pid = g_boxPids[i].exchange(0);
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        // Gone from the screen before the program is; SDL's own wait still reaps it.
        for (int tries = 0; tries < 100; ++tries) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

} // namespace port
