// The rooms of src/ include only the rooms below their own, so the layout says what the libraries do.
#include "room_includes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Layout, NoRoomIncludesARoomAboveItsOwn) {
    const std::vector<tktest::WrongInclude> found = tktest::wrongIncludes(TK_SOURCE_DIR);
    EXPECT_TRUE(found.empty()) << tktest::describe(found);
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A small tree of three rooms: what runs down passes, what runs up or into an unknown room is named with
// its line; includes of folders outside the tree and commented-out lines are no arrows.
TEST(Layout, IncludesThatRunUpAreNamedWithTheirLines) {
    tktest::TempDir tmp("tk-layout");
    const fs::path src = tmp / "src";
    write(src / "files/fs.h", "#pragma once\n#include <SDL3/SDL.h>\n");
    write(src / "nod/source.cpp", "#include \"nod/nod.h\"\n#include \"files/fs.h\"\n// #include \"easel/window.h\"\n"
                                  "  #  include \"easel/window.h\"\n");
    write(src / "easel/dvd/dvd.cpp", "#include <files/fs.h>\n#include \"nod/nod.h\"\n#include \"gtest/gtest.h\"\n");
    write(src / "easel/window.h", "#pragma once\n#include \"attic/old.h\"\n");
    write(src / "easel/notes.txt", "#include \"attic/old.h\"\n");
    write(src / "attic/old.h", "#pragma once\n");
    const std::vector<tktest::WrongInclude> found = tktest::wrongIncludes(src, {"files", "nod", "easel"});
    ASSERT_EQ(found.size(), 3u) << tktest::describe(found);
    EXPECT_EQ(found[0].file, "attic/");
    EXPECT_EQ(found[0].why, "a room that is not in the order of rooms");
    EXPECT_EQ(found[1].file, "easel/window.h");
    EXPECT_EQ(found[1].line, 2);
    EXPECT_EQ(found[1].included, "attic/old.h");
    EXPECT_EQ(found[2].file, "nod/source.cpp");
    EXPECT_EQ(found[2].line, 4);
    EXPECT_EQ(found[2].included, "easel/window.h");
    EXPECT_EQ(found[2].why, "easel lies above nod");
}

} // namespace
