// Disc images holding what the cross-release overlays read: the per-version files, the
// second-quest map and event archives with a lab script and message tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "gcm_writer.h"

namespace tktest {

// CRLF-terminated lines.
std::string crlf(std::initializer_list<std::string> lines);
// A lab script with both choices; `tag` marks its first message.
std::string labScript(const std::string& tag);
// A CRLF message table of `count` lines with the back and second-quest labels at 3 and 38.
std::string messages(size_t count, const std::string& tag);
// A Yaz0 event archive: the script (left out when empty), the tables and one member that must survive.
std::vector<uint8_t> eventArchive(const std::string& nn, const std::string& script,
                                  std::map<std::string, std::string> tables);

struct OverlayDiscSpec {
    int32_t release = 0;
    std::string tag;                 // distinguishes the contents of each release
    std::string event73 = "same";    // script text of event 73
    std::vector<std::string> omit;   // disc paths left out
    std::map<std::string, std::string> labTables;
    std::string event16 = "<MSG>(16)\r\n";
    std::vector<uint8_t> event08{};  // raw bytes of the lab archive instead of the generated one
    std::vector<uint8_t> dol{};      // main.dol; empty gives makeTestDol(release)
};

// The image's options: game ID of the release, no padding, the overlay files.
GcmOptions overlayDiscOptions(const OverlayDiscSpec& spec);

} // namespace tktest
