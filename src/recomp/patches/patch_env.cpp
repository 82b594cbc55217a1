// The environment forms of the game patches.
#include "recomp/patches/patch_env.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace recomp::env {

// Turns the text of an environment variable into a switch, a number or a list of timed items.
// Apart from get, which reads the environment, the functions depend only on the text passed in,
// and null means unset.
bool flag(const char* v) { return v && v[0] != '\0' && v[0] != '0'; }

bool presence(const char* v) { return v != nullptr; }

bool defaultOn(const char* v) { return !v || v[0] != '0'; }

std::optional<bool> settingOverride(const char* v) {
    if (!v) return std::nullopt;
    return v[0] != '0';
}

std::optional<double> number(const char* v) {
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(v, &end);
    // strtod also accepts "inf" and "nan", which the finite check drops.
    if (end == v || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::vector<ScheduleItem> schedule(const char* v, char separator) {
    std::vector<ScheduleItem> items;
    if (!v) return items;
    const std::string text(v);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        char* stop = nullptr;
        const unsigned long frame = std::strtoul(item.c_str(), &stop, 10);
        // The digits must run right up to the first colon: "120:a:b" gives frame 120 and "a:b",
        // while "12x:a" is dropped.
        if (stop != item.c_str() + colon || frame > 0xFFFFFFFFul) continue;
        items.push_back({static_cast<u32>(frame), item.substr(colon + 1)});
    }
    return items;
}

const char* get(const char* name) { return std::getenv(name); }

} // namespace recomp::env
