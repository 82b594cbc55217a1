/* libpng behind a plain C interface: its errors long-jump, so nothing here owns C++ objects. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TkPngStatus {
  TK_PNG_OK = 0,
  TK_PNG_CREATE_READ_FAILED = 1,
  TK_PNG_CREATE_INFO_FAILED = 2,
  TK_PNG_LIBPNG_ERROR = 3,  /* libpng reported an error (bad or truncated data, a user limit) */
  TK_PNG_IHDR_FAILED = 4,
  TK_PNG_TOO_LARGE = 5,     /* the decoded image would pass the byte cap */
  TK_PNG_NO_MEMORY = 6,
  TK_PNG_CREATE_WRITE_FAILED = 7,
  TK_PNG_CHUNK_TOO_LARGE = 8, /* a chunk beside the image data claimed more than TK_PNG_CHUNK_MAX */
} TkPngStatus;

/* Where decoded pixels go: called once, with the image's byte count, after the header was checked. Returns
   memory for that many bytes that the caller owns, or NULL (the decode then fails with TK_PNG_NO_MEMORY). It
   must not throw or long-jump. */
typedef uint8_t* (*TkPngAllocate)(void* user, size_t bytes);

/* Fills `out` with the file's next `n` bytes: 1 when they were all there, else 0 (the decode then fails with
   TK_PNG_LIBPNG_ERROR). Called with the small pieces libpng asks for, never the whole file at once. It must
   not throw or long-jump. */
typedef int (*TkPngRead)(void* user, uint8_t* out, size_t n);

/* The most one chunk beside the image data (text, colour profile) may claim, and the most its decompressed
   form may take: libpng holds such chunks whole while it reads them. A longer one refuses the file from its
   header. */
#define TK_PNG_CHUNK_MAX (8u << 20)

/* Decodes to 8-bit RGBA rows straight into the memory `allocate` gives, so no second copy is made. Width
   and height above max_dimension, or more than max_bytes of pixels, are refused before anything is asked
   for. On success that memory holds *width x 4 x *height bytes; on failure its contents are undefined. */
TkPngStatus tk_png_decode(const uint8_t* data, size_t size, uint32_t max_dimension, uint64_t max_bytes,
                          TkPngAllocate allocate, void* user, uint32_t* width, uint32_t* height);

/* tk_png_decode reading the file through `read` as it decodes: nothing but the decoded image and libpng's
   row buffers is held, whatever the file's length. */
TkPngStatus tk_png_decode_from(TkPngRead read, void* read_user, uint32_t max_dimension, uint64_t max_bytes,
                               TkPngAllocate allocate, void* user, uint32_t* width, uint32_t* height);

/* Encodes width x height RGBA8 rows (stride width x 4) at compression level 3. On success *out (free with
   tk_png_free) holds *out_size bytes. */
TkPngStatus tk_png_encode(uint32_t width, uint32_t height, const uint8_t* rgba, uint8_t** out, size_t* out_size);

void tk_png_free(void* memory);

#ifdef __cplusplus
}
#endif
