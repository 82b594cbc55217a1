// Writes the fuzzers' seed inputs: small valid Yaz0, Yay0 and RARC files.
#include <cstdio>
#include <string>
#include <vector>

#include "recomp/archives/rarc.h"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close runs before ok is looked at, so the stream is closed after a short write too, and
    // data that fails to flush at the close counts as a failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::string text;
    // A 35-byte block repeated to 700 bytes gives the encoders long back references to emit.
    for (int i = 0; i < 20; ++i) text += "<CASE>\"back\"\r\n<OMOTETAMRO>\r\n<END>\r\n";
    std::vector<uint8_t> plain(text.begin(), text.end());
    recomp::rarc::Archive a;
    recomp::rarc::addFile(a, "text/event08.txt", plain);
    recomp::rarc::addFile(a, "message/english/lab.txt", {'a', '\r', '\n'});
    recomp::rarc::addFile(a, "model/x/y.bin", std::vector<uint8_t>(40, 7));
    std::vector<uint8_t> archive = recomp::rarc::write(a);
    // The chain stops at the first seed that fails, and the exit code is then 1. The seed folder
    // must already exist, because fopen does not create it.
    bool ok = save(dir + "/yaz0_text", recomp::rarc::encodeYaz0(plain)) &&
              save(dir + "/yaz0_archive", recomp::rarc::encodeYaz0(archive)) &&
              save(dir + "/yay0_text", recomp::rarc::encodeYay0(plain)) &&
              save(dir + "/yay0_wrapped", recomp::rarc::wrapYay0(archive)) &&
              save(dir + "/rarc_archive", archive);
    return ok ? 0 : 1;
}
