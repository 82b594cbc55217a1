// The include direction between the rooms of src/, read from the directives as the preprocessor reads them.
#include "room_includes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace tktest {
namespace {

namespace fs = std::filesystem;

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Finds the directives the way the compiler's first phases do: backslash-newlines joined first, then
// comments (a space, even across lines) and literals skipped, so that neither a comment inside a directive
// nor an include written in a comment or a string fools it.
class DirectiveScanner {
public:
    explicit DirectiveScanner(std::string_view raw) {
        int line = 1;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\') {
                size_t k = i + 1;
                while (k < raw.size() && blank(raw[k])) ++k;
                if (k < raw.size() && raw[k] == '\n') {
                    i = k;
                    ++line;
                    continue;
                }
            }
            text_ += raw[i];
            lineOf_.push_back(line);
            if (raw[i] == '\n') ++line;
        }
    }

    std::vector<IncludeDirective> scan() {
        bool lineStart = true;
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '\n') {
                lineStart = true;
                ++i_;
            } else if (blank(c)) {
                ++i_;
            } else if (c == '/' && at(i_ + 1) == '*') {
                skipBlockComment();
            } else if (c == '/' && at(i_ + 1) == '/') {
                i_ = std::min(text_.find('\n', i_), text_.size());
            } else if (lineStart && (c == '#' || (c == '%' && at(i_ + 1) == ':'))) {
                lineStart = false;
                directive();
            } else if (identStart(c)) {
                const size_t start = i_;
                const std::string word = identifier();
                if (lineStart && (word == "import" || word == "export")) moduleImport(start, word);
                else if (at(i_) == '"' && (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R"))
                    skipRawString();
                lineStart = false;
            } else {
                lineStart = false;
                if (std::isdigit(static_cast<unsigned char>(c)) ||
                    (c == '.' && std::isdigit(static_cast<unsigned char>(at(i_ + 1)))))
                    skipNumber();
                else if (c == '"' || c == '\'')
                    skipQuoted(c);
                else
                    ++i_;
            }
        }
        return std::move(found_);
    }

private:
    char at(size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

    void skipBlockComment() {
        const size_t end = text_.find("*/", i_ + 2);
        i_ = end == std::string::npos ? text_.size() : end + 2;
    }

    // Blanks and block comments up to the end of the line.
    void skipSpace() {
        for (;;) {
            if (blank(at(i_))) ++i_;
            else if (at(i_) == '/' && at(i_ + 1) == '*') skipBlockComment();
            else return;
        }
    }

    std::string identifier() {
        const size_t start = i_;
        if (!identStart(at(i_))) return {};
        while (identChar(at(i_))) ++i_;
        return text_.substr(start, i_ - start);
    }

    // A literal ends at its quote or, unterminated, at the end of the line.
    void skipQuoted(char quote) {
        ++i_;
        while (i_ < text_.size() && text_[i_] != quote && text_[i_] != '\n') i_ += text_[i_] == '\\' ? 2 : 1;
        if (at(i_) == quote) ++i_;
    }

    // R"delim(...)delim": nothing inside is a comment or a directive.
    void skipRawString() {
        const size_t open = text_.find('(', i_ + 1);
        const std::string delim = open == std::string::npos ? std::string() : text_.substr(i_ + 1, open - i_ - 1);
        if (open == std::string::npos || delim.size() > 16 || delim.find_first_of(" ()\\\t\n\"") != std::string::npos) {
            skipQuoted('"');
            return;
        }
        const std::string close = ")" + delim + "\"";
        const size_t end = text_.find(close, open + 1);
        i_ = end == std::string::npos ? text_.size() : end + close.size();
    }

    // A pp-number, so that a digit separator (1'000) opens no character literal.
    void skipNumber() {
        ++i_;
        for (;;) {
            const char c = at(i_);
            if ((c == '+' || c == '-') && std::string_view("eEpP").find(at(i_ - 1)) != std::string_view::npos) ++i_;
            else if (identChar(c) || c == '.') ++i_;
            else if (c == '\'' && identChar(at(i_ + 1))) i_ += 2;
            else return;
        }
    }

    void headerName(int line, bool next) {
        const char open = at(i_);
        if (open != '"' && open != '<') return;
        const size_t end = text_.find_first_of(open == '"' ? "\"\n" : ">\n", i_ + 1);
        if (end == std::string::npos || text_[end] == '\n') return;
        found_.push_back({line, text_.substr(i_ + 1, end - i_ - 1), open == '<', next});
        i_ = end + 1;
    }

    void directive() {
        const int line = lineOf_[i_];
        i_ += text_[i_] == '#' ? 1 : 2;
        skipSpace();
        const std::string word = identifier();
        if (word != "include" && word != "include_next" && word != "import") return;
        skipSpace();
        headerName(line, word == "include_next");
    }

    // C++20's `import "x.h";` and `export import <x.h>;` bring a header in as well.
    void moduleImport(size_t start, const std::string& word) {
        if (word == "export") {
            skipSpace();
            if (identifier() != "import") return;
        }
        skipSpace();
        headerName(lineOf_[start], false);
    }

    std::string text_;
    std::vector<int> lineOf_;
    size_t i_ = 0;
    std::vector<IncludeDirective> found_;
};

// The file extensions the compiler reads as C or C++ (other files are read when a source includes them).
bool sourceExtension(const fs::path& file) {
    static const std::set<std::string> kinds = {".h",   ".hh",  ".hpp",  ".hxx", ".h++", ".inc", ".inl",
                                                ".ipp", ".tpp", ".tcc",  ".ixx", ".cppm", ".c",  ".cc",
                                                ".cp",  ".cpp", ".cxx",  ".c++"};
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return kinds.count(ext) != 0;
}

// The file an include names: a quoted name beside the including file first, then from src (the one
// include folder of the rooms), with ".." and links resolved.
fs::path resolve(const fs::path& src, const fs::path& file, const IncludeDirective& d) {
    if (!d.angled && !d.next) {
        const fs::path beside = file.parent_path() / d.name;
        std::error_code missing, ec;
        if (fs::is_regular_file(beside, missing)) {
            fs::path resolved = fs::weakly_canonical(beside, ec);
            if (!ec) return resolved;
        }
    }
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(src / d.name, ec);
    return ec ? fs::path() : resolved;
}

} // namespace

std::vector<IncludeDirective> includeDirectives(std::string_view source) { return DirectiveScanner(source).scan(); }

std::vector<WrongArrow> wrongIncludes(const fs::path& srcFolder, const std::vector<std::string>& rooms) {
    const fs::path src = fs::weakly_canonical(srcFolder);
    const int none = static_cast<int>(rooms.size());
    std::vector<WrongArrow> found;
    std::vector<fs::path> files;
    for (const fs::directory_entry& top : fs::directory_iterator(src)) {
        if (!top.is_directory()) continue;
        const std::string room = top.path().filename().string();
        if (roomRank(rooms, room) == none) {
            found.push_back({room + "/", 0, "", "a room that is not in the order of rooms"});
            continue;
        }
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(top.path()))
            if (e.is_regular_file() && sourceExtension(e.path())) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::set<fs::path> seen(files.begin(), files.end());
    // A file of another kind that a source includes is read too, once: what it includes, its includer does.
    for (size_t k = 0; k < files.size(); ++k) {
        const fs::path file = files[k];
        const std::string rel = file.lexically_relative(src).generic_string();
        const std::string room = rel.substr(0, rel.find('/'));
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        for (const IncludeDirective& d : includeDirectives(text.str())) {
            const fs::path target = resolve(src, file, d);
            const std::string to = target.lexically_relative(src).generic_string();
            const size_t slash = to.find('/');
            // Outside src, or a folder of the same name outside it (SDL3/, gtest/): no room.
            if (to.empty() || to.starts_with("..") || slash == std::string::npos) continue;
            const std::string targetRoom = to.substr(0, slash);
            std::error_code ec;
            if (!fs::is_directory(src / targetRoom, ec)) continue;
            const int rank = roomRank(rooms, targetRoom);
            if (rank != none && fs::is_regular_file(target, ec) && seen.insert(target).second) files.push_back(target);
            if (targetRoom == room) continue;
            if (rank == none)
                found.push_back({rel, d.line, d.name, "a room that is not in the order of rooms"});
            else if (rank > roomRank(rooms, room))
                found.push_back({rel, d.line, d.name, targetRoom + " lies above " + room});
        }
    }
    std::sort(found.begin(), found.end(), [](const WrongArrow& a, const WrongArrow& b) {
        return std::tie(a.file, a.line, a.target) < std::tie(b.file, b.line, b.target);
    });
    return found;
}

} // namespace tktest
