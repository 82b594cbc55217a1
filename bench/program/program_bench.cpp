// Start-up and main-loop cost of the program on the quiet path: the fixture game is installed once
// (its module built), then each start is timed from the process start to the first game frame,
// and the main thread's CPU time is measured over the frames after the 30th of a game that only
// waits for retraces. Run under an X server: program_bench [starts]
#include "support/gcm_writer.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string pending;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> av, ev;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    Child c;
    if (posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// The next output line, or false at the end.
bool nextLine(Child& c, std::string& line) {
    for (;;) {
        const size_t nl = c.pending.find('\n');
        if (nl != std::string::npos) {
            line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) return false;
        c.pending.append(buf, size_t(n));
    }
}

int finish(Child& c) {
    std::string line;
    while (nextLine(c, line)) {}
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// CPU seconds (user + system) of one thread of a process.
double threadCpu(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double processCpu(pid_t pid) {
    double total = 0.0;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        total += threadCpu(pid, pid_t(std::stoi(t.path().filename().string())));
    return total;
}

struct StartFigures {
    double firstFrameMs = 0;
    double mainCpuMsPerFrame = 0;
    double processCpuMsPerFrame = 0;
    double wallMsPerFrame = 0;
    unsigned frames = 0; // frames measured after the first 30
};

// The N of a "[frame] N presents" line, or 0.
unsigned presents(const std::string& line) {
    const size_t at = line.find("[frame] ");
    if (at == std::string::npos || line.find(" presents", at) == std::string::npos) return 0;
    return unsigned(std::strtoul(line.c_str() + at + 8, nullptr, 10));
}

StartFigures quietStart(const std::vector<std::string>& env) {
    const auto t0 = Clock::now();
    Child c = spawn({TK_DRIVEN}, env);
    StartFigures f;
    std::string line;
    double cpuMain0 = 0, cpuAll0 = 0;
    unsigned base = 0;
    Clock::time_point w0;
    // CPU from the 30th present to the last one reported (every 30 after the 60th): the first
    // frames carry the start-up's tail.
    while (nextLine(c, line)) {
        const unsigned n = presents(line);
        if (n == 0) continue;
        if (f.firstFrameMs == 0) f.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (n == 30) {
            cpuMain0 = threadCpu(c.pid, c.pid);
            cpuAll0 = processCpu(c.pid);
            w0 = Clock::now();
            base = n;
        } else if (base != 0 && n > base) {
            f.frames = n - base;
            f.mainCpuMsPerFrame = (threadCpu(c.pid, c.pid) - cpuMain0) * 1000.0 / f.frames;
            f.processCpuMsPerFrame = (processCpu(c.pid) - cpuAll0) * 1000.0 / f.frames;
            f.wallMsPerFrame = std::chrono::duration<double, std::milli>(Clock::now() - w0).count() / f.frames;
        }
    }
    const int code = finish(c);
    if (code != 0) std::fprintf(stderr, "a start ended with %d\n", code);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "program_bench needs an X server (DISPLAY)\n");
        return 2;
    }
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tktest::TempDir home("tk-program-bench");
    std::ifstream dolIn(fs::path(TK_GAME_DIR) / "game.dol", std::ios::binary);
    std::string dol((std::istreambuf_iterator<char>(dolIn)), {});
    tktest::GcmOptions gcm;
    gcm.dol.assign(dol.begin(), dol.end());
    const std::string disc = (home.path() / "game.iso").string();
    if (!tktest::writeGcm(disc, gcm)) return 1;
    // Never the real HOME: the starts install, build and cache into the scratch folder.
    const std::vector<std::string> env =
        tktest::scratchEnvironment(home.path(), {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR, "TK_BACKGROUND=1",
                                                 "SDL_VIDEO_DRIVER=x11"});

    // The first start installs the disc given on the command line and builds its module.
    const auto t0 = Clock::now();
    std::vector<std::string> first = env;
    first.push_back("TK_QUIT_AFTER=1");
    Child c = spawn({TK_DRIVEN, "--us-disc", disc}, first);
    if (finish(c) != 0) {
        std::fprintf(stderr, "the first start failed\n");
        return 1;
    }
    std::printf("first start (disc check, module build, boot, 1 s of frames): %.1f s\n",
                std::chrono::duration<double>(Clock::now() - t0).count());

    for (const char* backend : {"null backend (SDL renderer)", "Vulkan (software adapter)"}) {
        std::vector<std::string> run = env;
        // The software adapter draws far slower: it gets longer to show enough frames.
        const bool vulkan = std::string(backend).starts_with("Vulkan");
        run.push_back(vulkan ? "TK_QUIT_AFTER=15" : "TK_QUIT_AFTER=5");
        if (vulkan) run.push_back("TK_ALLOW_CPU_GPU=1");
        std::vector<double> first, mainCpu, allCpu, wall, frames;
        for (int i = 0; i < starts; ++i) {
            const StartFigures f = quietStart(run);
            first.push_back(f.firstFrameMs);
            mainCpu.push_back(f.mainCpuMsPerFrame);
            allCpu.push_back(f.processCpuMsPerFrame);
            wall.push_back(f.wallMsPerFrame);
            frames.push_back(f.frames);
        }
        std::printf("%s, %d quiet starts (medians; CPU over %.0f frames after the 30th):\n", backend, starts,
                    median(frames));
        std::printf("  process start to the first game frame: %.0f ms (min %.0f, max %.0f)\n", median(first),
                    *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()));
        std::printf("  main thread CPU per frame, game idle: %.3f ms\n", median(mainCpu));
        std::printf("  whole process CPU per frame: %.3f ms; wall per frame %.2f ms\n", median(allCpu), median(wall));
    }
    return 0;
}
