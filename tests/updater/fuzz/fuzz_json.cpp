// libFuzzer target: the release feed's JSON reader, the release record and the notes on any input.
#include "port/update/json_reader.h"
#include "port/update/release_record.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    port::update::JsonValue value;
    if (port::update::parseJson(text, value)) {
        port::update::LatestRelease release;
        if (value.type == port::update::JsonValue::Array) {
            for (const auto& item : value.items) port::update::parseLatestRelease(item, release);
        } else {
            port::update::parseLatestRelease(value, release);
        }
        // What the download later relies on.
        if (!release.sha256.empty() && !port::update::isSha256Hex(release.sha256)) __builtin_trap();
        if (!release.assetName.empty() && !port::update::isAcceptedPackageName(release.assetName)) __builtin_trap();
    }
    std::vector<port::update::NoteLine> notes;
    port::update::parseReleaseNotes(text, notes);
    port::update::simplifyNoteText(text);
    return 0;
}
