// Typed and pasted disc paths: quotes, the home folder's "~" and file addresses.
#include "setup/typed_path.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "files/fs.h"
#include "port/data_dirs.h"

namespace setup {

// The blanks go first, then the quotes, so blanks inside the quotes stay part of the name.
std::string cleanTypedPath(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    std::string s = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // Both ends must be the same quote character, and the size test keeps a lone quote from
    // counting as its own partner. Only one pair goes: ""a"" becomes "a" with its inner quotes.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
    return s;
}

namespace {

// Letters in either case; `lower` is lower-case ASCII.
bool startsWithNoCase(const std::string& s, const std::string& lower) {
    // Guards the indexing below; a text shorter than the prefix cannot match.
    if (s.size() < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
    return true;
}

// The path of a file address: its host must be this computer (none, or "localhost"); every %-escape
// is two hexadecimal digits, none of them a zero byte. Other characters stand for themselves, as file
// managers escape the ones that would not.
bool fileAddressPath(const std::string& address, std::string& path, std::string& error) {
    // Relies on the caller having checked the "file:" prefix.
    std::string rest = address.substr(5); // after "file:"
    if (rest.rfind("//", 0) == 0) {
        const size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        // The size test turns the prefix comparison into an exact one, so localhost.example is
        // refused.
        const bool local = host.empty() || (host.size() == 9 && startsWithNoCase(host, "localhost"));
        if (!local) {
            error = "The address " + address + " names a file on the computer " + host +
                    ", not on this one: give the path of a disc image on this computer.";
            return false;
        }
        // An address that ends after its host leaves nothing here and is refused by the next
        // check.
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') {
        error = "The address " + address + " names no file: a file address goes on as file:/// and the whole path.";
        return false;
    }
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        uint8_t byte = 0;
        const char* digits = rest.data() + i + 1;
        // The bound comes first, so from_chars never reads past the text. It must consume both
        // digits: "%20" gives 0x20, while "%4G" stops after one digit and is refused.
        if (i + 2 >= rest.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
            error = "The address " + address +
                    " cannot be read: a % in it is not followed by two hexadecimal digits, as a file manager writes it.";
            return false;
        }
        // File names reach the system as zero-terminated strings, so a zero byte would silently
        // cut the path short.
        if (byte == 0) {
            error = "The address " + address + " cannot be read: it holds a zero byte (%00), which no file name has.";
            return false;
        }
        decoded += static_cast<char>(byte);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    try {
        // The UTF-8 check needs the whole decoded name, since one character may be spread over
        // several escapes. `path` is assigned only when the conversion succeeds.
        path = easel::fs::path_to_utf8(std::filesystem::path(decoded));
    } catch (const std::range_error&) {
        error = "The address " + address + " cannot be read: it decodes to a name that is not UTF-8 text.";
        return false;
    }
    return true;
}

} // namespace

bool typedDiscPath(const std::string& text, std::string& path, std::string& error) {
    const std::string typed = cleanTypedPath(text);
    if (startsWithNoCase(typed, "file:")) return fileAddressPath(typed, path, error);
    // Only a bare "~" or "~/" stands for the home folder; "~name/a.iso" is taken as a literal
    // path.
    if (typed == "~" || typed.rfind("~/", 0) == 0) {
        const std::filesystem::path home = port::homeFolder();
        if (home.empty()) {
            error = "The path " + typed +
                    " starts with ~, but no home folder is known (HOME names none): type the whole path.";
            return false;
        }
        // Drops just the "~": with /home/player as home, "~/a.iso" becomes /home/player/a.iso.
        path = home.string() + typed.substr(1);
        return true;
    }
    path = typed;
    return true;
}

} // namespace setup
