/* The game's Yay0 unpacker under its symbol name, called by a file loader in translated code. The
 * file block holds the unpacked size at +4; this unpacker just repeats the block's 16 data bytes. */
typedef unsigned int u32;
typedef unsigned char u8;

struct FileBlock {
    u32 magic;
    u32 size;
    u8 data[16];
};

volatile u32 unpackRuns;

__attribute__((noinline, noipa)) void
fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock(const struct FileBlock* block, u8* dst) {
    unpackRuns++;
    for (u32 i = 0; i < block->size; i++) dst[i] = block->data[i & 15];
}

/* Returns how often the unpacker has run so far. */
__attribute__((noinline, noipa)) u32 loadFile(const struct FileBlock* block, u8* dst) {
    fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock(block, dst);
    return unpackRuns;
}
