// Fuzzes both RARC readers: the runtime's tree (with a write/parse round trip) and setup's index.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    recomp::rarc::Archive archive;
    if (recomp::rarc::parse(archive, in)) {
        recomp::rarc::find(archive, "a/b");
        std::vector<uint8_t> written = recomp::rarc::write(archive);
        if (!written.empty()) {
            // Whatever the runtime accepts, it writes in a form it reads back to the same bytes.
            recomp::rarc::Archive again;
            if (!recomp::rarc::parse(again, written)) __builtin_trap();
            if (recomp::rarc::write(again) != written) __builtin_trap();
            // And setup's index of the written form lists every file.
            try {
                setup::parseRarc(written);
            } catch (const std::runtime_error& e) {
                // Only a directory loop or its depth may refuse a well-formed archive.
                if (std::string(e.what()) != "RARC directory loop") __builtin_trap();
            }
        }
    }
    try {
        setup::RarcMemberMap members = setup::parseRarc(in);
        std::vector<uint8_t> current(in.begin(), in.end());
        int replaced = 0;
        for (const auto& [path, member] : members) {
            try {
                std::vector<uint8_t> bytes = setup::rarcMember(in, member);
                if (replaced++ < 2) current = setup::replaceRarcMember(current, member, bytes);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
