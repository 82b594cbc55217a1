// The rooms of src/ include and link only the rooms below their own, so the layout says what the libraries do.
#include "room_includes.h"
#include "room_links.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Holds the source tree to its order of rooms, for includes and for links, and tests the two scans
// on small trees written to a temporary folder. The real tree is scanned twice, in the true order,
// which must give nothing, and in this reversed one, which must give many findings, so a scan that
// reads nothing cannot pass. The small trees use the rooms files, nod and easel, lowest first. Two
// tables of cases add their files to a tree that is right by itself, and expectOne compares what
// the scan finds with the one arrow expected, or with none.
const std::vector<std::string> kReversed(tktest::kRooms.rbegin(), tktest::kRooms.rend());

// With the order turned over, every include that runs down runs up: the scan sees the tree's includes.
TEST(Layout, NoRoomIncludesARoomAboveItsOwn) {
    const std::vector<tktest::WrongArrow> found = tktest::wrongIncludes(TK_SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << tktest::describe(found);
    EXPECT_GT(tktest::wrongIncludes(TK_SOURCE_DIR, kReversed).size(), 100u);
}

TEST(Layout, NoRoomLinksALibraryOfARoomAboveItsOwn) {
    const std::map<std::string, std::string> libraries = tktest::roomLibraries(TK_SOURCE_DIR);
    // The map goes from library to room. A room without a library would have no links to judge and
    // would pass unseen, so each must own at least one.
    for (const std::string& room : tktest::kRooms)
        EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(), [&](const auto& l) { return l.second == room; }))
            << "no library found for " << room;
    const std::vector<tktest::WrongArrow> found = tktest::wrongLinks(TK_SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << tktest::describe(found);
    EXPECT_GE(tktest::wrongLinks(TK_SOURCE_DIR, kReversed).size(), 10u);
}

// A small tree of three rooms: what runs down passes, what runs up or into an unknown room is named with
// its line; includes of folders outside the tree and commented-out lines are no arrows.
TEST(Layout, IncludesThatRunUpAreNamedWithTheirLines) {
    tktest::TempDir tmp("tk-layout");
    const fs::path src = tmp / "src";
    tktest::writeFile(src / "files/fs.h", "#pragma once\n#include <SDL3/SDL.h>\n");
    tktest::writeFile(src / "nod/source.cpp", "#include \"nod/nod.h\"\n#include \"files/fs.h\"\n"
                                              "// #include \"easel/window.h\"\n  #  include \"easel/window.h\"\n");
    // A file in a deeper folder belongs to the room at the top of its path, so this one is in
    // easel and may include files and nod.
    tktest::writeFile(src / "easel/dvd/dvd.cpp", "#include <files/fs.h>\n#include \"nod/nod.h\"\n#include \"gtest/gtest.h\"\n");
    tktest::writeFile(src / "easel/window.h", "#pragma once\n#include \"attic/old.h\"\n");
    // Holds the same include as window.h but gives no finding: the scan does not read .txt files
    // unless a source includes them.
    tktest::writeFile(src / "easel/notes.txt", "#include \"attic/old.h\"\n");
    // The folder must exist for window.h's include to count: wrongIncludes passes over a target
    // whose first folder is not in src, as it does for SDL3/ and gtest/.
    tktest::writeFile(src / "attic/old.h", "#pragma once\n");
    const std::vector<tktest::WrongArrow> found = tktest::wrongIncludes(src, {"files", "nod", "easel"});
    // attic gives two findings, one for the folder itself and one for the include that reaches
    // into it.
    ASSERT_EQ(found.size(), 3u) << tktest::describe(found);
    // The indexes are fixed because wrongIncludes sorts by file, line and target, whatever order
    // the folders are listed in.
    EXPECT_EQ(found[0].file, "attic/");
    EXPECT_EQ(found[0].why, "a room that is not in the order of rooms");
    EXPECT_EQ(found[1].file, "easel/window.h");
    EXPECT_EQ(found[1].line, 2);
    EXPECT_EQ(found[1].target, "attic/old.h");
    EXPECT_EQ(found[2].file, "nod/source.cpp");
    EXPECT_EQ(found[2].line, 4);
    EXPECT_EQ(found[2].target, "easel/window.h");
    EXPECT_EQ(found[2].why, "easel lies above nod");
}

// The files a case writes into a tree of three rooms (files, nod, easel), and the one wrong arrow it
// must show (none where line is 0).
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Relative to src, so a build file beside src is expected as ../cmake/Links.cmake.
    std::string file;
    int line;
    std::string target;
};

// Expects exactly one arrow, from nod up to easel, or none where the case's line is 0. A failed
// ASSERT leaves only this function, so the caller's loop goes on to its next case.
void expectOne(const Case& c, const std::vector<tktest::WrongArrow>& found) {
    SCOPED_TRACE(c.name);
    if (c.line == 0) {
        EXPECT_TRUE(found.empty()) << tktest::describe(found);
        return;
    }
    ASSERT_EQ(found.size(), 1u) << tktest::describe(found);
    EXPECT_EQ(found[0].file, c.file);
    EXPECT_EQ(found[0].line, c.line);
    EXPECT_EQ(found[0].target, c.target);
    EXPECT_EQ(found[0].why, "easel lies above nod");
}

// Every spelling the compiler takes for an include of a room above, and the texts that only look like one.
TEST(Layout, EveryIncludeThatRunsUpIsFoundHoweverItIsWritten) {
    // Ends in a newline, so that a case can put text before and after it and still have the
    // directive on a line of its own.
    const std::string up = "#include \"easel/log.h\"\n";
    const std::vector<Case> cases = {
        {"plain", {{"nod/a.cpp", up}}, "nod/a.cpp", 1, "easel/log.h"},
        {"through the room's own folder", {{"nod/a.cpp", "#include \"nod/../easel/log.h\"\n"}}, "nod/a.cpp", 1,
         "nod/../easel/log.h"},
        {"beside the including file", {{"nod/a.cpp", "#include \"../easel/log.h\"\n"}}, "nod/a.cpp", 1, "../easel/log.h"},
        {"comment after the hash", {{"nod/a.cpp", "#/*x*/include \"easel/log.h\"\n"}}, "nod/a.cpp", 1, "easel/log.h"},
        {"comment before the name", {{"nod/a.cpp", "# include /*x*/ \"easel/log.h\"\n"}}, "nod/a.cpp", 1, "easel/log.h"},
        {"comment across lines", {{"nod/a.cpp", "int a;\n/* one\n two */ #include /* three\n four */ <easel/log.h>\n"}},
         "nod/a.cpp", 3, "easel/log.h"},
        {"joined lines", {{"nod/a.cpp", "#inc\\\nlude \\\n  \"easel/log.h\"\n"}}, "nod/a.cpp", 1, "easel/log.h"},
        {"include_next", {{"nod/a.h", "#include_next <easel/log.h>\n"}}, "nod/a.h", 1, "easel/log.h"},
        {"import", {{"nod/a.cpp", "#import \"easel/log.h\"\n"}}, "nod/a.cpp", 1, "easel/log.h"},
        {"digraph", {{"nod/a.cpp", "%:include \"easel/log.h\"\n"}}, "nod/a.cpp", 1, "easel/log.h"},
        {"header unit", {{"nod/a.cpp", "module;\nexport import <easel/log.h>;\n"}}, "nod/a.cpp", 2, "easel/log.h"},
        {".ipp", {{"nod/a.ipp", up}}, "nod/a.ipp", 1, "easel/log.h"},
        {".hh", {{"nod/a.hh", up}}, "nod/a.hh", 1, "easel/log.h"},
        {".inl", {{"nod/a.inl", up}}, "nod/a.inl", 1, "easel/log.h"},
        {".cxx", {{"nod/a.cxx", up}}, "nod/a.cxx", 1, "easel/log.h"},
        {"a table a source includes", {{"nod/a.cpp", "#include \"ops.def\"\n"}, {"nod/ops.def", "OP(1)\n" + up}},
         "nod/ops.def", 2, "easel/log.h"},
        {"after a comment opener in a string", {{"nod/a.cpp", "const char* s = \"/*\"; char q = '\"';\n" + up + "// */\n"}},
         "nod/a.cpp", 2, "easel/log.h"},
        {"after a digit separator", {{"nod/a.cpp", "int n = 1'0 + '/*';\n" + up}}, "nod/a.cpp", 2, "easel/log.h"},
        {"after a raw string", {{"nod/a.cpp", "auto s = R\"x(\" /* )x\";\n" + up}}, "nod/a.cpp", 2, "easel/log.h"},
        {"after a comment opener in a line comment", {{"nod/a.cpp", "// see /*\n" + up}}, "nod/a.cpp", 2, "easel/log.h"},
        {"commented out", {{"nod/a.cpp", "// " + up}}, "", 0, ""},
        {"a line comment joined to the next line", {{"nod/a.cpp", "// see \\\n" + up}}, "", 0, ""},
        {"in a block comment", {{"nod/a.cpp", "/*\n" + up + "*/\n"}}, "", 0, ""},
        {"in a raw string", {{"nod/a.cpp", "auto s = R\"(\n" + up + ")\";\n"}}, "", 0, ""},
        {"up and back down", {{"nod/a.cpp", "#include \"easel/../nod/nod.h\"\n"}}, "", 0, ""},
        {"not a directive after a token", {{"nod/a.cpp", "int a; " + up}}, "", 0, ""},
        {"a text file", {{"nod/notes.txt", up}}, "", 0, ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so no file is left over from the case before.
        tktest::TempDir tmp("tk-layout");
        const fs::path src = tmp / "src";
        tktest::writeFile(src / "files/fs.h", "#pragma once\n");
        tktest::writeFile(src / "nod/nod.h", "#pragma once\n#include \"files/fs.h\"\n");
        // The file must exist for the case written as ../easel/log.h: a name beside the including
        // file is taken only if it is a regular file. Otherwise it would be looked up from src,
        // land outside it and be skipped.
        tktest::writeFile(src / "easel/log.h", "#pragma once\n#include \"nod/nod.h\"\n");
        for (const auto& [file, text] : c.files) tktest::writeFile(src / file, text);
        expectOne(c, tktest::wrongIncludes(src, {"files", "nod", "easel"}));
    }
}

// Every way a build file ties a room's library to a library of a room above, and the ones that do not.
TEST(Layout, EveryLinkThatRunsUpIsFoundWhereverItIsWritten) {
    // A link is reported at the line where its command starts, so the call spread over three lines
    // gives 1 although tk_easel stands on the third. The cached variable is named as the nod file
    // writes it, since tk_easel appears only in the value easel gives it. Among the links that are
    // allowed, tk_nod_extra belongs to the same room, tk_outside is made outside src, and
    // tk_easel_headers merely begins like a library of the room above. The commented-out case
    // covers line comments and both bracket forms.
    const std::vector<Case> cases = {
        {"target_link_libraries", {{"nod/CMakeLists.txt", "tk_glob_library(tk_nod)\ntarget_link_libraries(tk_nod PUBLIC tk_files tk_easel)\n"}},
         "nod/CMakeLists.txt", 2, "tk_easel"},
        {"the project's own function", {{"nod/CMakeLists.txt", "tk_glob_library(tk_nod LINK\n  tk_files\n  tk_easel)\n"}},
         "nod/CMakeLists.txt", 1, "tk_easel"},
        {"generator expression", {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\ntarget_link_libraries(tk_nod PRIVATE $<LINK_ONLY:tk_easel>)\n"}},
         "nod/CMakeLists.txt", 2, "tk_easel"},
        {"quoted list", {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\ntarget_link_libraries(tk_nod PRIVATE \"tk_files;tk_easel\")\n"}},
         "nod/CMakeLists.txt", 2, "tk_easel"},
        {"a folder's build file", {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\nadd_subdirectory(disc)\n"},
                                   {"nod/disc/CMakeLists.txt", "# the disc part\nadd_dependencies(tk_nod tk_easel)\n"}},
         "nod/disc/CMakeLists.txt", 2, "tk_easel"},
        {"linked from outside the rooms", {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\n"},
                                           {"cmake/Links.cmake", "target_link_libraries(tk_nod INTERFACE tk_easel)\n"}},
         "../cmake/Links.cmake", 1, "tk_easel"},
        {"upper case", {{"nod/CMakeLists.txt", "ADD_LIBRARY(tk_nod STATIC a.cpp)\n"},
                        {"cmake/Links.cmake", "\nTarget_Link_Libraries(tk_nod INTERFACE tk_easel)\n"}},
         "../cmake/Links.cmake", 2, "tk_easel"},
        {"a cached variable of the room above",
         {{"easel/CMakeLists.txt", "tk_glob_library(tk_easel LINK tk_nod)\nset(TK_EASEL_WHOLE \"$<TARGET_FILE:tk_easel>\" CACHE INTERNAL \"\")\n"},
          {"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\ntarget_link_options(tk_nod PRIVATE ${TK_EASEL_WHOLE})\n"}},
         "nod/CMakeLists.txt", 2, "${TK_EASEL_WHOLE}"},
        {"down, sideways and outside",
         {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp)\nadd_library(tk_nod_extra STATIC b.cpp)\n"
                                 "target_link_libraries(tk_nod PUBLIC tk_files tk_nod_extra tk_outside SDL3::SDL3 tk_easel_headers)\n"}},
         "", 0, ""},
        {"commented out", {{"nod/CMakeLists.txt", "add_library(tk_nod STATIC a.cpp) # not tk_easel\n"
                                                  "#[[ once:\n  target_link_libraries(tk_nod tk_easel)\n]]\n#[==[ tk_easel ]==]\n"}},
         "", 0, ""},
    };
    for (const Case& c : cases) {
        tktest::TempDir tmp("tk-layout");
        const fs::path src = tmp / "src";
        // Stands outside src, as a project's shared build code would. It shows that names after
        // LINK end up in target_link_libraries, and it makes tk_outside, a library of no room.
        tktest::writeFile(tmp / "cmake/Library.cmake", "function(tk_glob_library name)\n"
                                                       "  cmake_parse_arguments(ARG \"\" \"\" \"LINK\" ${ARGN})\n"
                                                       "  add_library(${name} STATIC)\n"
                                                       "  target_link_libraries(${name} PUBLIC ${ARG_LINK})\nendfunction()\n"
                                                       "add_library(tk_outside INTERFACE)\n");
        tktest::writeFile(src / "files/CMakeLists.txt", "add_library(tk_files STATIC fs.cpp)\n");
        // easel links only downwards, so the base tree has no wrong arrow. It has no build file
        // for nod: each case brings its own with tk_nod.
        tktest::writeFile(src / "easel/CMakeLists.txt", "tk_glob_library(tk_easel LINK tk_files tk_nod)\n");
        // Paths under cmake/ go beside src, the others into it. The case's files come after the
        // base tree because the cached-variable case writes easel/CMakeLists.txt anew.
        for (const auto& [file, text] : c.files) tktest::writeFile(file.starts_with("cmake/") ? tmp / file : src / file, text);
        expectOne(c, tktest::wrongLinks(src, {"files", "nod", "easel"}));
    }
}

} // namespace
