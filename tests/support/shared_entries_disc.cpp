// The disc whose file table points many entries at one file's bytes.
#include "shared_entries_disc.h"

#include "gcm_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tktest {

bool writeSharedEntriesDisc(const std::string& imagePath, const std::vector<uint8_t>& bytes, int copies,
                            std::string& error) {
    GcmOptions o;
    o.junk = false;
    o.files.push_back({"/Objects/shared.arc", bytes});
    for (int i = 0; i < copies; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/Copies/c%04d.arc", i);
        // A 32-byte placeholder gives each copy a table entry of its own, which is redirected
        // below.
        o.files.push_back({name, std::vector<uint8_t>(32, 0)});
    }
    GcmLayout layout;
    std::vector<uint8_t> image;
    try {
        image = buildGcm(o, &layout);
        // Index 0 is the shared file, added first, so the copies are 1 to `copies`. Each takes its
        // offset and full length; with 3 copies, entries 1, 2 and 3 change.
        for (int i = 1; i <= copies; ++i)
            setFileEntry(image, layout, size_t(i), layout.fileOffsets[0], static_cast<uint32_t>(bytes.size()));
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    std::ofstream out(imagePath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    // Tested after close, which flushes, so a failed open, write or flush all show here.
    if (!out) {
        error = "cannot write " + imagePath;
        return false;
    }
    return true;
}

} // namespace tktest
