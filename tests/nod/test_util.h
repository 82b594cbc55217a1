// Helpers of the reader's tests: RAII handles and whole-file reads through the C interface.
#pragma once

#include "nod/nod.h"

#include <memory>
#include <string>
#include <vector>

namespace nodtest {

struct HandleFree {
  void operator()(NodHandle* h) const { nod_free(h); }
};
using Handle = std::unique_ptr<NodHandle, HandleFree>;

inline std::string lastError() {
  const char* m = nod_error_message();
  return m ? m : "(no error text)";
}

// Opens an image and its data partition; empty handles and `error` set on failure.
struct Opened {
  Handle disc, partition;
  std::string error;
};
inline Opened openImage(const std::string& path) {
  Opened o;
  NodHandle* h = nullptr;
  if (nod_disc_open(path.c_str(), nullptr, &h) != NOD_RESULT_OK) {
    o.error = lastError();
    return o;
  }
  o.disc.reset(h);
  if (nod_disc_open_partition_kind(h, NOD_PARTITION_KIND_DATA, nullptr, &h) != NOD_RESULT_OK) {
    o.error = lastError();
    return o;
  }
  o.partition.reset(h);
  return o;
}

// Reads from the handle's position to its end; false on a read error.
inline bool readAll(NodHandle* h, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t buf[65536];
  while (true) {
    int64_t n = nod_read(h, buf, sizeof buf);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.insert(out.end(), buf, buf + n);
  }
}

// Every FST entry as a path ("/dir/" for directories), in table order.
inline std::vector<std::string> fstPaths(NodHandle* partition) {
  struct Walk {
    std::vector<std::string> paths;
    std::vector<std::pair<uint32_t, std::string>> dirs; // (end index, path prefix)
  } w;
  nod_partition_iterate_fst(
      partition,
      [](uint32_t index, uint32_t kind, const char* name, uint32_t value, void* user) -> uint32_t {
        auto* w = static_cast<Walk*>(user);
        while (!w->dirs.empty() && index >= w->dirs.back().first)
          w->dirs.pop_back();
        std::string prefix = w->dirs.empty() ? "/" : w->dirs.back().second;
        if (kind == NOD_NODE_KIND_DIRECTORY) {
          w->paths.push_back(prefix + name + "/");
          w->dirs.push_back({value, w->paths.back()});
        } else {
          w->paths.push_back(prefix + name);
        }
        return index + 1;
      },
      &w);
  return w.paths;
}

} // namespace nodtest
