// The command-stream processor: dispatch by opcode, checks against the block's end, error reports and resync.
#include "easel/gx/processor.h"

#include "easel/gx/draw_decode.h"
#include "easel/gx/extension.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/registers.h"
#include "easel/gx/state.h"
#include "easel/gx/stream.h"
#include "easel/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace easel::gx {
namespace {

constexpr LogModule Log{"easel::gx::fifo"};
constexpr uint32_t kMaxErrorLimit = 4096;
constexpr uint64_t kTenSeconds = 10'000'000'000ull;
// The most probes one resync may spend before it drops the rest of the block.
constexpr uint64_t kResyncProbeBudget = 1u << 20;

// The stream position up to which the bytes came from a display list the host did not record.
uint64_t g_guest_list_end = 0;

struct ErrorState {
  uint64_t block_position = 0;
  uint32_t count = 0;
  uint32_t suppressed = 0;
  uint64_t last_detailed = 0;
  bool detailed_once = false;
  uint64_t times[kMaxErrorLimit] = {};
  uint32_t limit = 0; ///< 0: not read yet
};

ErrorState g_errors;

// A report repeated by the stream: detailed for the first ten, then at most once a second.
struct RepeatedReport {
  uint32_t count = 0;
  uint32_t suppressed = 0;
  uint64_t last_detailed = 0;
};
// Well-formed commands that are not carried out: reported as repeated reports but never counted toward
// the error limit.
RepeatedReport g_refused;
// CP loads of the array-base registers: a console display list carries one per array, every call.
RepeatedReport g_array_base_loads;

std::atomic<MalformedCommandCallback> g_malformed_callback{nullptr};
std::atomic<StreamClock> g_clock{nullptr};

uint64_t now_ns() {
  if (StreamClock clock = g_clock.load()) return clock();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint32_t error_limit() {
  if (g_errors.limit == 0) {
    const char* text = std::getenv("EASEL_FIFO_ERROR_LIMIT");
    long long v = 300;
    if (text) {
      char* end = nullptr;
      const long long parsed = std::strtoll(text, &end, 10);
      if (end != text) v = parsed;
    }
    g_errors.limit = v < 2 ? 1 : v > kMaxErrorLimit ? kMaxErrorLimit : static_cast<uint32_t>(v);
  }
  return g_errors.limit;
}

uint32_t current_vertex_size(uint8_t opcode) {
  const GXState& s = g_gxState;
  return s.cachedVtxFmt == (opcode & 7u) ? s.cachedVtxSize : vertex_size(opcode & 7u);
}

// Extension command checks beyond the size rule.
bool extension_runs(uint16_t sub, const uint8_t* payload, uint64_t size) {
  return check_extension(sub, payload, size) == nullptr;
}

// The end of the run of zero bytes that starts at pos; remembers the last run so that resync chains
// crossing one large zeroed area scan it once.
struct ZeroRuns {
  uint64_t start = UINT64_MAX;
  uint64_t end = 0;
  uint64_t skip(const uint8_t* data, uint64_t size, uint64_t pos) {
    if (pos >= start && pos < end) return end;
    uint64_t e = pos;
    while (e < size && data[e] == 0) e++;
    start = pos;
    end = e;
    return e;
  }
};

bool cp_register_plausible(uint8_t reg) {
  return reg == 0x30 || reg == 0x40 || reg == 0x50 || reg == 0x60 || (reg >= 0x70 && reg <= 0x77) ||
         (reg >= 0x80 && reg <= 0x87) || (reg >= 0x90 && reg <= 0x97) || (reg >= 0xA0 && reg <= 0xAB) ||
         (reg >= 0xB0 && reg <= 0xBB);
}

} // namespace

uint64_t probe_command(const uint8_t* data, uint64_t size, uint64_t offset, uint32_t& weight) {
  weight = 1;
  const uint8_t op = data[offset];
  const uint64_t a = size - offset - 1;
  const uint8_t* p = data + offset + 1;
  switch (op) {
  case GX_NOP: weight = 0; return 1;
  case GX_CMD_INVL_VC: return 1;
  case GX_LOAD_CP_REG: return a >= 5 && cp_register_plausible(p[0]) ? 6 : 0;
  case GX_LOAD_XF_REG: {
    if (a < 4) return 0;
    const uint32_t header = load_be32(p);
    if (header > 0x3FFFFF) return 0;
    const uint64_t n = (header >> 16) + 1;
    const uint64_t address = header & 0xFFFF;
    const bool memory = address + n <= 0x500;
    const bool registers = address >= 0x1000 && address + n <= 0x1060;
    if (!(memory || registers) || a < 4 + 4 * n) return 0;
    return 5 + 4 * n;
  }
  case GX_LOAD_INDX_A:
  case GX_LOAD_INDX_B:
  case GX_LOAD_INDX_C:
  case GX_LOAD_INDX_D:
  case GX_LOAD_BP_REG_WRITTEN: return a >= 4 ? 5 : 0;
  case GX_CMD_CALL_DL: return a >= 8 ? 9 : 0;
  case GX_EASEL_CMD: {
    if (a < 2) return 0;
    const uint16_t sub = load_be16(p);
    const int64_t payload = command_size(sub, p + 2, a - 2);
    if (payload < 0 || !extension_runs(sub, p + 2, static_cast<uint64_t>(payload))) return 0;
    return 3 + static_cast<uint64_t>(payload);
  }
  default: break;
  }
  if (!is_valid_primitive(op) || a < 2) return 0;
  const uint64_t count = load_be16(p);
  const uint32_t vsize = current_vertex_size(op);
  if (vsize == kInvalidVertexSize || a - 2 < count * vsize) return 0;
  weight = (vsize != 0 && count != 0) ? 1 : 0;
  return 3 + count * vsize;
}

uint64_t find_resync_point(const uint8_t* data, uint64_t size, uint64_t start) {
  ZeroRuns zeros;
  uint64_t budget = kResyncProbeBudget;
  // The chain from `from`: accepted when it reaches the block end or gathers weight above 7 with
  // weight above 0; rejected at the first command that is not well-formed.
  auto chain_accepts = [&](uint64_t from) {
    uint64_t pos = from;
    uint32_t sum = 0;
    for (;;) {
      if (pos >= size || sum > 7) return sum > 0;
      if (budget == 0) return false;
      budget--;
      if (data[pos] == 0) { // NOPs weigh nothing: skip the whole run at once
        pos = zeros.skip(data, size, pos);
        continue;
      }
      uint32_t w = 0;
      const uint64_t len = probe_command(data, size, pos, w);
      if (len == 0) return false;
      pos += len;
      sum += w;
    }
  };
  for (uint64_t c = start; c < size && budget > 0;) {
    if (data[c] == 0) {
      // Every candidate inside a NOP run leads to the same chain as the run's end.
      const uint64_t run_end = zeros.skip(data, size, c);
      if (run_end < size && chain_accepts(run_end)) return c;
      c = run_end + 1;
      continue;
    }
    if (chain_accepts(c)) return c;
    c++;
  }
  return size;
}

namespace {

// Reports a malformed command that processing resumes after at `resume`; `size` ends the block.
uint64_t report_at(const uint8_t* data, uint64_t size, uint64_t offset, const char* description, uint64_t resume) {
  ErrorState& e = g_errors;
  const uint32_t limit = error_limit();
  e.count++;
  const uint64_t now = now_ns();
  e.times[e.count % limit] = now;
  if (e.count < 11 || now - e.last_detailed > 999'999'999ull) {
    e.last_detailed = now;
    const uint64_t window_start = offset > 64 ? offset - 64 : 0;
    const uint64_t window_end = std::min<uint64_t>(offset + 32, size);
    std::string dump;
    dump.reserve((window_end - window_start) * 4);
    for (uint64_t i = window_start; i < window_end; i++) {
      dump += i == offset ? fmt::format("[{:02x}]", data[i]) : fmt::format(" {:02x}", data[i]);
    }
    const std::string not_shown = e.suppressed ? fmt::format(", {} not shown", e.suppressed) : std::string();
    Log.report(EASEL_LOG_ERROR, "FIFO: {} at stream position {} (offset {} of a {}-byte block); {} bytes skipped, {} (error {}{})",
               description, e.block_position + offset, offset, size, resume - offset,
               resume < size ? "resynchronized" : "rest of the block dropped",
               e.count, not_shown);
    Log.report(EASEL_LOG_ERROR, "FIFO:   bytes {}..{}:{}", e.block_position + window_start,
               e.block_position + window_end - 1, dump);
    e.suppressed = 0;
    if (MalformedCommandCallback cb = g_malformed_callback.load()) {
      MalformedCommandInfo info{};
      info.what = description;
      info.streamPosition = e.block_position + offset;
      info.offset = static_cast<uint32_t>(offset);
      info.blockSize = static_cast<uint32_t>(size);
      info.skipped = static_cast<uint32_t>(resume - offset);
      info.resynchronized = resume < size;
      info.errorCount = e.count;
      info.before = data + window_start;
      info.beforeLength = static_cast<uint32_t>(offset - window_start);
      info.at = data + offset;
      info.afterLength = static_cast<uint32_t>(window_end - offset);
      cb(&info);
    }
  } else {
    e.suppressed++;
  }
  if (e.count >= limit && now - e.times[(e.count + 1) % limit] < kTenSeconds) {
    Log.fatal("The game's graphics command stream stays corrupted ({} malformed commands within 10 seconds, the "
              "last: {}). The log has the details.",
              limit, description);
  }
  return resume;
}

} // namespace

uint64_t report_stream_error(const uint8_t* data, uint64_t size, uint64_t offset, const char* description) {
  return report_at(data, size, offset, description, find_resync_point(data, size, offset + 1));
}

static void report_repeated(RepeatedReport& r, EaselLogLevel level, const char* prefix, const std::string& what) {
  r.count++;
  const uint64_t now = now_ns();
  if (r.count < 11 || now - r.last_detailed > 999'999'999ull) {
    r.last_detailed = now;
    const std::string not_shown = r.suppressed ? fmt::format(" ({} more not shown)", r.suppressed) : std::string();
    Log.report(level, "{}{}{}", prefix, what, not_shown);
    r.suppressed = 0;
  } else {
    r.suppressed++;
  }
}

void report_refused_command(const std::string& what) { report_repeated(g_refused, EASEL_LOG_WARNING, "FIFO: ", what); }

void report_array_base_load() {
  report_repeated(g_array_base_loads, EASEL_LOG_ERROR, "",
                  "CP_REG_ARRAYBASE_ID is not supported. Use GX_EASEL_LOAD_ARRAYBASE instead.");
}

uint32_t refused_command_count() { return g_refused.count; }

void execute_draw_opcode(uint8_t opcode, Reader& reader) {
  const uint16_t count = reader.read_u16();
  decode_draw(opcode & 0xF8, opcode & 7, count, reader);
}

uint64_t process_stream(const uint8_t* data, uint32_t size, uint64_t stream_position) {
  GXState& s = g_gxState;
  g_errors.block_position = stream_position;
  uint64_t pos = 0;
  // Where the current command must end: the block's end, or the end of the foreign display list it
  // lies in. A list is parsed within its own bounds: a command cut by the list's end is malformed, and
  // the host's stream after it is never read as the rest of that command.
  uint64_t end = size;
  bool in_list = false;
  // A list the host did not record as it now stands (changed by the game, or never the host's) ends
  // where the game said it does: what of it cannot be read is dropped with the rest of it. It is the
  // game's data, not a corrupted stream, so it is only warned about and counts toward no limit.
  auto fault = [&](const std::string& what) {
    if (in_list) {
      report_refused_command(fmt::format("{} in a display list the host did not record: the rest of the list ({} bytes) dropped",
                                         what, end - pos));
      pos = end;
      return;
    }
    pos = report_at(data, end, pos, what.c_str(), find_resync_point(data, end, pos + 1));
  };
  // A malformed command whose length is known: skipped whole.
  auto skip_whole = [&](const std::string& what, uint64_t length) {
    if (in_list) {
      report_refused_command(fmt::format("{} in a display list the host did not record: skipped", what));
      pos += length;
      return;
    }
    pos = report_at(data, end, pos, what.c_str(), pos + length);
  };
  while (pos < size) {
    in_list = stream_position + pos < g_guest_list_end;
    end = in_list ? std::min<uint64_t>(size, g_guest_list_end - stream_position) : size;
    const uint8_t op = data[pos];
    const uint64_t r = end - pos - 1; // bytes after the opcode
    const uint8_t* p = data + pos + 1;
    switch (op >> 3) {
    case 0x00 >> 3: pos += 1; break;
    case GX_LOAD_CP_REG >> 3:
      if (r < 5) {
        fault("truncated CP register load");
        break;
      }
      command_processor::write_cp(p[0], load_be32(p + 1));
      pos += 6;
      break;
    case GX_LOAD_XF_REG >> 3: {
      if (r < 4) {
        fault(fmt::format("XF load of {} words past the end of the block", 0));
        break;
      }
      const uint32_t header = load_be32(p);
      const uint64_t n = (header >> 16) + 1;
      if (4 * n > r - 4) {
        fault(fmt::format("XF load of {} words past the end of the block", n));
        break;
      }
      command_processor::load_xf(static_cast<uint16_t>(header & 0xFFFF), p + 4, static_cast<uint32_t>(n));
      pos += 5 + 4 * n;
      break;
    }
    case GX_LOAD_INDX_A >> 3:
    case GX_LOAD_INDX_B >> 3:
    case GX_LOAD_INDX_C >> 3:
    case GX_LOAD_INDX_D >> 3: {
      if (r < 4) {
        fault("truncated indexed XF load");
        break;
      }
      const uint32_t array = GX_POS_MTX_ARRAY + (op - GX_LOAD_INDX_A) / 8;
      const uint16_t index = load_be16(p);
      const uint16_t desc = load_be16(p + 2);
      const uint64_t n = (desc >> 12) + 1;
      const uint32_t address = desc & 0xFFF;
      const VertexArray& a = s.arrays[array];
      const uint64_t offset = uint64_t{a.stride} * index;
      const uint64_t bytes = 4 * n;
      const char* problem = nullptr;
      if (a.data == 0) problem = ", unmapped";
      else if (a.size != 0 && (a.size < offset || a.size - offset < bytes)) problem = "";
      // An undeclared size is bounded by the registered memory the array lies in.
      else if (host_range_readable(a.data) < offset + bytes) problem = ", outside the registered memory";
      if (problem) {
        skip_whole(fmt::format("indexed XF load outside array {} (offset {}, size {}, array {} bytes{})", array, offset, bytes,
                         a.size, problem),
             5);
        break;
      }
      command_processor::write_xf_memory(address, reinterpret_cast<const uint8_t*>(a.data) + offset,
                                         static_cast<uint32_t>(n), !a.hostOrder);
      pos += 5;
      break;
    }
    case GX_CMD_CALL_DL >> 3:
      if (r < 8) {
        fault("truncated display list call");
        break;
      }
      Log.report(EASEL_LOG_WARNING, "Ignoring nested GX_CMD_CALL_DL");
      pos += 9;
      break;
    case GX_CMD_INVL_VC >> 3:
      for (VertexArray& a : s.arrays) a.storage = {};
      s.dirty |= kDirtyArrays;
      pos += 1;
      break;
    case GX_EASEL_CMD >> 3: {
      if (r < 2) {
        fault("truncated Easel command");
        break;
      }
      const uint16_t sub = load_be16(p);
      const int64_t payload = command_size(sub, p + 2, r - 2);
      if (in_list) {
        // A list the host did not record (or that changed since it did) carries only console commands:
        // its host-only commands are dropped, the rest of it runs. One whose length cannot be told
        // ends what can be read of the list.
        if (payload >= 0) {
          report_refused_command(
              fmt::format("Easel command {:04X} in a display list the host did not record: dropped", sub));
          pos += 3 + static_cast<uint64_t>(payload);
        } else {
          fault(fmt::format("Easel command {:04X}", sub));
        }
        break;
      }
      if (payload == -1) {
        fault(fmt::format("malformed Easel command {:04X}", sub));
        break;
      }
      if (sub == GX_EASEL_GUEST_LIST) {
        g_guest_list_end = std::max(g_guest_list_end, stream_position + pos + 7 + load_be32(p + 2));
        pos += 7;
        break;
      }
      if (payload >= 0) {
        if (const char* problem = check_extension(sub, p + 2, static_cast<uint64_t>(payload))) {
          // Skipped whole: its pointer bytes are never read as commands.
          skip_whole(fmt::format("Easel command {:04X}: {}", sub, problem), 3 + static_cast<uint64_t>(payload));
          break;
        }
      }
      Reader reader{data, end, pos + 1};
      execute_extension(reader);
      pos = reader.position;
      break;
    }
    case GX_LOAD_BP_REG >> 3: {
      if (r < 4) {
        fault("truncated BP register load");
        break;
      }
      const uint32_t word = load_be32(p);
      command_processor::write_bp(word);
      pos += 5;
      if ((word >> 24) == BP_DRAW_DONE) return pos | uint64_t{1} << 32;
      break;
    }
    default: {
      if (!is_valid_primitive(op)) {
        fault(fmt::format("unknown opcode 0x{:02X}", op));
        break;
      }
      if (r < 2) {
        fault("truncated draw");
        break;
      }
      const uint64_t count = load_be16(p);
      const uint32_t vsize = current_vertex_size(op);
      if (vsize == kInvalidVertexSize) {
        fault(fmt::format("draw 0x{:02X} in a vertex format the tables do not know", op));
        break;
      }
      if (count * vsize > r - 2) {
        fault(fmt::format("draw vertex data overrun (0x{:02X}: {} vertices of {} bytes, {} left)", op, count, vsize,
                          r - 2));
        break;
      }
      const uint8_t prim = op & 0xF8;
      // Vertices that carry no data (an empty descriptor) draw nothing: three bytes must not cost a
      // 65535-vertex conversion.
      if (count == 0 || vsize == 0 || ((prim == GX_TRIANGLESTRIP || prim == GX_TRIANGLEFAN) && count < 3)) {
        pos += 3 + count * vsize;
        break;
      }
      Reader reader{data, end, pos + 1};
      execute_draw_opcode(op, reader);
      pos = reader.position;
      break;
    }
    }
  }
  return size;
}

void set_malformed_command_callback(MalformedCommandCallback callback) { g_malformed_callback.store(callback); }

void set_stream_clock(StreamClock clock) { g_clock.store(clock); }

void reset_stream_errors() {
  g_errors = ErrorState{};
  g_refused = RepeatedReport{};
  g_array_base_loads = RepeatedReport{};
  g_guest_list_end = 0;
}

void reset_stream_positions() { g_guest_list_end = 0; }

uint32_t stream_error_count() { return g_errors.count; }

} // namespace easel::gx
