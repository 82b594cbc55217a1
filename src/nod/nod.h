/* Read-only GameCube disc-image reader with a small C interface. */
#ifndef TK_NOD_NOD_H
#define TK_NOD_NOD_H

/*
 * Formats: plain ISO/GCM, CISO, GCZ, WIA (none, purge, bzip2, LZMA, LZMA2)
 * and RVZ (none, bzip2, LZMA, LZMA2, zstd, and padding stored as seeds).
 * The format is chosen by the file's contents, never by its name. Wii
 * images are recognised and refused (NOD_RESULT_ERR_UNSUPPORTED).
 *
 * Handles: every object the library gives out is a `NodHandle` and is
 * released with `nod_free`. A partition or file handle keeps the image it
 * came from alive, so handles may be freed in any order.
 *
 * Threads: independent handles may be used from different threads at the
 * same time, including handles of the same image (their decoding is
 * serialised inside the library). One handle must not be used by two
 * threads at once: it carries a read position.
 *
 * Errors: calls that return `NodResult` give `NOD_RESULT_OK` (0) on success
 * and a negative code otherwise; `nod_read` and `nod_seek` return -1 on
 * error. The text of the calling thread's last error is kept for
 * `nod_error_message`; a later success does not clear it.
 *
 * Memory: decoded blocks are kept in a small bounded cache per image;
 * blocks larger than 64 MiB are refused as damaged.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a call: 0 success, negative failure. */
typedef int32_t NodResult;
enum {
  NOD_RESULT_OK = 0,
  NOD_RESULT_ERR_ARGUMENT = -1,    /* null handle or pointer, wrong kind of handle */
  NOD_RESULT_ERR_IO = -2,          /* the image could not be opened or read */
  NOD_RESULT_ERR_FORMAT = -3,      /* damaged or unrecognised image */
  NOD_RESULT_ERR_UNSUPPORTED = -4, /* a valid image this reader does not handle (Wii, unknown method) */
  NOD_RESULT_ERR_NOT_FOUND = -5,   /* no such partition or file */
};

/* Any object of the library: a disc, a partition or an open file. */
typedef struct NodHandle NodHandle;

/*
 * Options for opening a disc. A null pointer means all zero.
 * Both fields are hints about background work; this reader decodes on the
 * calling thread and accepts any values.
 */
typedef struct NodDiscOptions {
  uint32_t preloader_threads; /* threads that may read ahead (0: none) */
  uint32_t decode_threads;    /* threads that may decompress blocks (0 or 1: the caller's) */
} NodDiscOptions;

/*
 * An image reached through callbacks instead of a path. The library calls
 * them from whichever thread reads the image, one call at a time; `close`
 * is called exactly once: when the last handle of the disc is freed, or
 * before `nod_disc_open_stream` returns a failure.
 */
typedef struct NodDiscStream {
  void* user_data;
  /* Reads up to `length` bytes at `offset`; returns the count (0 at the end), negative on error. */
  int64_t (*read_at)(void* user_data, uint64_t offset, void* out, size_t length);
  /* Total length of the image in bytes; negative when unknown. */
  int64_t (*stream_len)(void* user_data);
  /* Releases the stream; may be null. */
  void (*close)(void* user_data);
} NodDiscStream;

/* Partition kinds. A GameCube disc has a single data partition: the whole disc. */
enum {
  NOD_PARTITION_KIND_DATA = 0,
  NOD_PARTITION_KIND_UPDATE = 1,
  NOD_PARTITION_KIND_CHANNEL = 2,
};

/* Options for opening a partition; a null pointer means all zero. */
typedef struct NodPartitionOptions {
  uint32_t validate_hashes; /* no hashes to validate on GameCube discs: ignored */
} NodPartitionOptions;

/* The first 1024 bytes of the disc (the start of boot.bin), as stored (big-endian). */
typedef struct NodDiscHeader {
  uint8_t bytes[1024]; /* game ID at 0 (6 bytes), disc number at 6, version at 7, title at 0x20 */
} NodDiscHeader;

/*
 * Raw system files of a partition. Each pointer stays valid while the
 * partition handle lives; a null pointer with size 0 means absent.
 */
typedef struct NodPartitionMeta {
  const uint8_t* raw_boot; uint64_t raw_boot_size;             /* boot.bin, 0x440 bytes; game ID first */
  const uint8_t* raw_bi2; uint64_t raw_bi2_size;               /* bi2.bin, 0x2000 bytes */
  const uint8_t* raw_apploader; uint64_t raw_apploader_size;   /* apploader header, code and trailer */
  const uint8_t* raw_dol; uint64_t raw_dol_size;               /* main.dol, whole */
  const uint8_t* raw_fst; uint64_t raw_fst_size;               /* fst.bin */
  const uint8_t* raw_ticket; uint64_t raw_ticket_size;         /* Wii only: absent */
  const uint8_t* raw_tmd; uint64_t raw_tmd_size;               /* Wii only: absent */
  const uint8_t* raw_cert_chain; uint64_t raw_cert_chain_size; /* Wii only: absent */
  const uint8_t* raw_h3_table; uint64_t raw_h3_table_size;     /* Wii only: absent */
} NodPartitionMeta;

/* File-system table entry kinds as passed to a visit function. */
enum {
  NOD_NODE_KIND_FILE = 0,
  NOD_NODE_KIND_DIRECTORY = 1,
};

/*
 * Visit function of `nod_partition_iterate_fst`: called for each entry after
 * the root, in table order, with the entry's index, kind, name (as stored,
 * zero-terminated) and value (a file's size, or a directory's end index: one
 * past its last descendant). Returns the index of the next entry to visit;
 * index + 1 visits everything, a directory's end index skips its contents,
 * and a value not above `index` ends the walk.
 */
typedef uint32_t (*NodFstCallback)(uint32_t index, uint32_t kind, const char* name,
                                   uint32_t value, void* user_data);

/* Value of `nod_partition_find_file` when the path names no file. */
#define NOD_NOT_FOUND UINT32_C(0xFFFFFFFF)

/* Opens the image at `path` (UTF-8). On success `*out` is a disc handle. */
NodResult nod_disc_open(const char* path, const NodDiscOptions* options, NodHandle** out);

/* Opens an image through `stream` callbacks (copied). On success `*out` is a disc handle. */
NodResult nod_disc_open_stream(const NodDiscStream* stream, const NodDiscOptions* options,
                               NodHandle** out);

/* Copies the disc header into `out`. */
NodResult nod_disc_header(const NodHandle* disc, NodDiscHeader* out);

/*
 * Opens the first partition of `kind`. On GameCube discs the data partition
 * is the whole disc and checks its boot header, main.dol and file-system
 * table; other kinds give NOD_RESULT_ERR_NOT_FOUND. Files that lie past the
 * end of a truncated image do not stop it: reading them fails (below).
 */
NodResult nod_disc_open_partition_kind(NodHandle* disc, uint32_t kind,
                                       const NodPartitionOptions* options, NodHandle** out);

/* Fills `out` with the partition's system files (see NodPartitionMeta). */
NodResult nod_partition_meta(const NodHandle* partition, NodPartitionMeta* out);

/*
 * Looks up a file by path ("/" separated, leading "/" optional, letter case
 * ignored as the console does). Returns its table index, or NOD_NOT_FOUND
 * for a missing path or a directory. `out_offset` gets the file's disc
 * offset and `out_size` its size; either may be null.
 */
uint32_t nod_partition_find_file(const NodHandle* partition, const char* path,
                                 uint32_t* out_offset, uint32_t* out_size);

/* Opens the file with table index `index` for reading. */
NodResult nod_partition_open_file(NodHandle* partition, uint32_t index, NodHandle** out);

/* Walks the file-system table (see NodFstCallback). Returns the number of entries visited, or -1. */
int64_t nod_partition_iterate_fst(const NodHandle* partition, NodFstCallback visit,
                                  void* user_data);

/*
 * Reads up to `length` bytes at the handle's position and advances it.
 * Works on disc and partition handles (the decoded image) and on file
 * handles (the file's bytes). Returns the count, 0 at the end, -1 on error.
 * A file that runs past the end of a truncated image gives the bytes up to
 * that end, then -1 with a text that says so.
 */
int64_t nod_read(NodHandle* handle, void* out, size_t length);

/* Moves the read position: `whence` 0 from the start, 1 from the current position, 2 from the end.
 * Returns the new position, or -1 (position unchanged) when it would be negative. */
int64_t nod_seek(NodHandle* handle, int64_t offset, int whence);

/* Releases any handle; null is ignored. */
void nod_free(NodHandle* handle);

/* The calling thread's last error text, or null when no call failed on this thread. */
const char* nod_error_message(void);

#ifdef __cplusplus
}
#endif

#endif
