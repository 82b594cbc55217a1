/* libpng decoding and encoding with all storage in plain C memory, released on the error path. */
#include "easel/textures/png_codec.h"

#include <png.h>
#include <stdlib.h>
#include <string.h>

/* The file's bytes as libpng asks for them, in the pieces it asks for, and the chunk framing they follow. */
typedef struct Reader {
  TkPngRead read;
  void* user;
  uint64_t position;   /* bytes read so far */
  uint64_t next_chunk; /* where the next chunk's length and type start */
  uint8_t header[8];
  int too_large;
} Reader;

/* Errors long-jump back to the caller, which reports them; warnings are dropped. */
static void on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}
static void on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

/* Follows the chunk framing through the bytes just read. libpng only warns about a long chunk and then reads
   it whole, so a chunk beside the image data that claims more than the cap is refused here, from its
   header, before libpng reads any of it. Returns 0 for such a chunk. */
static int follow_chunks(Reader* r, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint64_t at = r->position + i;
    if (at < r->next_chunk) {
      const uint64_t skip = r->next_chunk - at;
      i += skip < n - i ? (size_t)skip : n - i;
      continue;
    }
    const uint64_t k = at - r->next_chunk;
    r->header[k] = bytes[i++];
    if (k < 7) continue;
    const uint32_t length = (uint32_t)r->header[0] << 24 | (uint32_t)r->header[1] << 16 |
                            (uint32_t)r->header[2] << 8 | r->header[3];
    if (length > TK_PNG_CHUNK_MAX && memcmp(r->header + 4, "IDAT", 4) != 0) {
      r->too_large = 1;
      return 0;
    }
    r->next_chunk += 12 + (uint64_t)length; /* length, type, data, CRC */
  }
  r->position += n;
  return 1;
}

static void read_bytes(png_structp png, png_bytep out, size_t n) {
  Reader* r = (Reader*)png_get_io_ptr(png);
  if (!r->read(r->user, out, n)) png_error(png, "unexpected end of data");
  if (!follow_chunks(r, out, n)) png_error(png, "chunk too large");
}

typedef struct Memory {
  const uint8_t* data;
  size_t size;
  size_t position;
} Memory;

static int read_memory(void* user, uint8_t* out, size_t n) {
  Memory* m = (Memory*)user;
  if (n > m->size - m->position) return 0;
  memcpy(out, m->data + m->position, n);
  m->position += n;
  return 1;
}

/* What the error path frees: reached through a pointer, so a long jump never sees a stale register copy. */
typedef struct DecodeState {
  png_bytep* rows;
  TkPngAllocate allocate;
  void* user;
} DecodeState;

static TkPngStatus decode(png_structp png, png_infop info, Reader* reader, DecodeState* st, uint32_t max_dimension,
                          uint64_t max_bytes, uint32_t* width, uint32_t* height) {
  if (setjmp(png_jmpbuf(png))) return reader->too_large ? TK_PNG_CHUNK_TOO_LARGE : TK_PNG_LIBPNG_ERROR;
  png_set_user_limits(png, max_dimension, max_dimension);
  /* Bounds what a compressed chunk beside the image may inflate to. */
  png_set_chunk_malloc_max(png, TK_PNG_CHUNK_MAX);
  png_set_read_fn(png, reader, read_bytes);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0, compression = 0, filter = 0;
  if (!png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, &compression, &filter)) return TK_PNG_IHDR_FAILED;
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_expand(png);
  png_set_strip_16(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 || row_bytes != (size_t)w * 4) {
    return TK_PNG_LIBPNG_ERROR;
  }
  if ((uint64_t)row_bytes * h > max_bytes) return TK_PNG_TOO_LARGE;
  st->rows = (png_bytep*)malloc(sizeof(png_bytep) * (size_t)h);
  if (st->rows == NULL) return TK_PNG_NO_MEMORY;
  uint8_t* pixels = st->allocate(st->user, (size_t)h * row_bytes);
  if (pixels == NULL) return TK_PNG_NO_MEMORY;
  for (png_uint_32 y = 0; y < h; y++) st->rows[y] = pixels + (size_t)y * row_bytes;
  png_read_image(png, st->rows);
  png_read_end(png, NULL);
  *width = w;
  *height = h;
  return TK_PNG_OK;
}

TkPngStatus tk_png_decode(const uint8_t* data, size_t size, uint32_t max_dimension, uint64_t max_bytes,
                          TkPngAllocate allocate, void* user, uint32_t* width, uint32_t* height) {
  Memory memory = {data, size, 0};
  return tk_png_decode_from(read_memory, &memory, max_dimension, max_bytes, allocate, user, width, height);
}

TkPngStatus tk_png_decode_from(TkPngRead read, void* read_user, uint32_t max_dimension, uint64_t max_bytes,
                               TkPngAllocate allocate, void* user, uint32_t* width, uint32_t* height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (png == NULL) return TK_PNG_CREATE_READ_FAILED;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return TK_PNG_CREATE_INFO_FAILED;
  }
  Reader reader = {read, read_user, 0, 8, {0}, 0}; /* the first chunk follows the 8-byte signature */
  DecodeState st = {NULL, allocate, user};
  const TkPngStatus status = decode(png, info, &reader, &st, max_dimension, max_bytes, width, height);
  png_destroy_read_struct(&png, &info, NULL);
  free(st.rows);
  return status;
}

typedef struct Writer {
  uint8_t* data;
  size_t size;
  size_t capacity;
} Writer;

static void write_bytes(png_structp png, png_bytep in, size_t n) {
  Writer* w = (Writer*)png_get_io_ptr(png);
  if (n > w->capacity - w->size) {
    size_t capacity = w->capacity ? w->capacity : 4096;
    while (capacity - w->size < n) {
      if (capacity > SIZE_MAX / 2) png_error(png, "PNG output too large");
      capacity *= 2;
    }
    uint8_t* grown = (uint8_t*)realloc(w->data, capacity);
    if (grown == NULL) png_error(png, "out of memory");
    w->data = grown;
    w->capacity = capacity;
  }
  memcpy(w->data + w->size, in, n);
  w->size += n;
}

static void flush_nothing(png_structp png) { (void)png; }

typedef struct EncodeState {
  png_bytep* rows;
} EncodeState;

static TkPngStatus encode(png_structp png, png_infop info, Writer* writer, EncodeState* st, uint32_t width,
                          uint32_t height, const uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) return TK_PNG_LIBPNG_ERROR;
  st->rows = (png_bytep*)malloc(sizeof(png_bytep) * (size_t)height);
  if (st->rows == NULL) return TK_PNG_NO_MEMORY;
  for (uint32_t y = 0; y < height; y++) st->rows[y] = (png_bytep)(rgba + (size_t)y * width * 4);
  png_set_write_fn(png, writer, write_bytes, flush_nothing);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, st->rows);
  png_write_end(png, NULL);
  return TK_PNG_OK;
}

TkPngStatus tk_png_encode(uint32_t width, uint32_t height, const uint8_t* rgba, uint8_t** out, size_t* out_size) {
  *out = NULL;
  *out_size = 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (png == NULL) return TK_PNG_CREATE_WRITE_FAILED;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return TK_PNG_CREATE_INFO_FAILED;
  }
  Writer writer = {NULL, 0, 0};
  EncodeState st = {NULL};
  const TkPngStatus status = encode(png, info, &writer, &st, width, height, rgba);
  png_destroy_write_struct(&png, &info);
  free(st.rows);
  if (status != TK_PNG_OK) {
    free(writer.data);
    return status;
  }
  *out = writer.data;
  *out_size = writer.size;
  return TK_PNG_OK;
}

void tk_png_free(void* memory) { free(memory); }
