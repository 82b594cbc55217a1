// Drives every read path of the C interface over one image held in memory (damage tests and the fuzzer).
#pragma once

#include "nod/nod.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nodtest {

struct ExerciseResult {
  bool opened = false;  // disc and partition opened
  bool allRead = false; // every file and the whole image read without an error
  std::string error;    // the first error text
};

// Opens `data` through a stream, walks the table, reads every file (at most `fileCap` bytes each)
// and the whole image (at most `imageCap` bytes). A failing call must leave an error text.
inline ExerciseResult exercise(const uint8_t* data, size_t size, size_t fileCap = SIZE_MAX,
                               size_t imageCap = SIZE_MAX) {
  struct Mem {
    const uint8_t* data;
    size_t size;
  } mem{data, size};
  NodDiscStream s{};
  s.user_data = &mem;
  s.read_at = [](void* u, uint64_t off, void* out, size_t len) -> int64_t {
    auto* m = static_cast<Mem*>(u);
    if (off >= m->size)
      return 0;
    size_t n = std::min<size_t>(len, m->size - size_t(off));
    std::memcpy(out, m->data + off, n);
    return int64_t(n);
  };
  s.stream_len = [](void* u) -> int64_t { return int64_t(static_cast<Mem*>(u)->size); };

  ExerciseResult r;
  auto failed = [&](const char* where) {
    const char* m = nod_error_message();
    if (r.error.empty())
      r.error = std::string(where) + ": " + (m ? m : "");
    if (!m || !*m)
      __builtin_trap(); // a failure without a reason is a bug of its own
  };
  NodHandle* disc = nullptr;
  if (nod_disc_open_stream(&s, nullptr, &disc) != NOD_RESULT_OK) {
    failed("open");
    return r;
  }
  bool ok = true;
  NodDiscHeader header;
  nod_disc_header(disc, &header);
  NodHandle* part = nullptr;
  if (nod_disc_open_partition_kind(disc, 0, nullptr, &part) == NOD_RESULT_OK) {
    r.opened = true;
    NodPartitionMeta meta{};
    nod_partition_meta(part, &meta);
    volatile uint8_t sink = 0;
    if (meta.raw_dol_size)
      sink = sink + meta.raw_dol[meta.raw_dol_size - 1];
    struct Files {
      std::vector<uint32_t> indices;
    } files;
    nod_partition_iterate_fst(
        part,
        [](uint32_t index, uint32_t kind, const char* name, uint32_t value, void* u) -> uint32_t {
          if (kind == NOD_NODE_KIND_FILE)
            static_cast<Files*>(u)->indices.push_back(index);
          (void)std::strlen(name);
          return index + 1;
        },
        &files);
    std::vector<uint8_t> buf(65536);
    for (uint32_t index : files.indices) {
      NodHandle* f = nullptr;
      if (nod_partition_open_file(part, index, &f) != NOD_RESULT_OK) {
        failed("open file");
        ok = false;
        continue;
      }
      for (size_t total = 0; total < fileCap;) {
        int64_t n = nod_read(f, buf.data(), std::min(buf.size(), fileCap - total));
        if (n < 0) {
          failed("read file");
          ok = false;
        }
        if (n <= 0)
          break;
        total += size_t(n);
      }
      nod_free(f);
    }
    nod_free(part);
  } else {
    failed("partition");
    ok = false;
  }
  std::vector<uint8_t> buf(1 << 20);
  for (size_t total = 0; total < imageCap;) {
    int64_t n = nod_read(disc, buf.data(), std::min(buf.size(), imageCap - total));
    if (n < 0) {
      failed("read image");
      ok = false;
    }
    if (n <= 0)
      break;
    total += size_t(n);
  }
  nod_free(disc);
  r.allRead = ok && r.opened;
  return r;
}

} // namespace nodtest
