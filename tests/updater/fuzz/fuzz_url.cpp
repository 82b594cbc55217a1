// libFuzzer target: URL splitting, with the properties the feed and the download checks rely on.
#include "port/update/http_get.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Text that parseUrl refuses is a valid outcome. For accepted text each broken property ends in
// __builtin_trap, which kills the process so that libFuzzer reports the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    port::update::Url url;
    if (port::update::parseUrl(text, url)) {
        if (url.scheme != "http" && url.scheme != "https") __builtin_trap();
        if (url.host.empty() || url.host.find('@') != std::string::npos) __builtin_trap();
        if (url.port < 1 || url.port > 65535) __builtin_trap();
        if (url.path.empty() || url.path[0] != '/' || url.path.find('#') != std::string::npos) __builtin_trap();
        if (url.host.find_first_of("/?#") != std::string::npos) __builtin_trap();
    }
    // Runs on refused text too, since hostForLog must cope with addresses that do not parse.
    port::update::hostForLog(text);
    return 0;
}
