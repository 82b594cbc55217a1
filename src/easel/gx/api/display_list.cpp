// Host display lists: recorded straight into the caller's buffer, called by copying their bytes into
// the stream. Lists the host did not record (or that changed since) may carry no extension command.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/stream.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unordered_map>

namespace easel::gx {

namespace {

GXApiState g_saved_state;

// The lists this API recorded, by buffer address: their size, a hash of their bytes and the layout
// parts they load.
struct RecordedList {
  uint32_t size;
  uint64_t hash;
  uint16_t layout;
};
std::unordered_map<const void*, RecordedList> g_recorded;
constexpr size_t kMaxRecordedLists = 1 << 16;
void* g_recording_buffer = nullptr;

// The record of a list this API recorded and that is unchanged since, or null.
const RecordedList* recorded_by_host(const void* list, uint32_t size) {
  const auto it = g_recorded.find(list);
  const bool same = it != g_recorded.end() && it->second.size == size && it->second.hash == XXH3_64bits(list, size);
  return same ? &it->second : nullptr;
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXBeginDisplayList(void* list, uint32_t capacity) {
  if (g_apiState.dirtyGroups != 0) flush_dirty_state();
  if (g_apiState.saveStateInDisplayList) g_saved_state = g_apiState;
  g_list_layout_writes = 0;
  g_recording_buffer = list;
  t_recording_display_list = true;
  fifo::begin_record(static_cast<uint8_t*>(list), capacity);
}

uint32_t GXEndDisplayList(void) {
  if (g_apiState.dirtyGroups != 0) flush_dirty_state();
  uint32_t size = fifo::end_record();
  t_recording_display_list = false;
  if (fifo::last_record_overflowed()) {
    easel::LogModule{"easel::gx"}.report(EASEL_LOG_ERROR,
                                         "GXEndDisplayList: display list commands overflowed the buffer; returning 0");
    size = 0;
  }
  if (g_apiState.saveStateInDisplayList) {
    g_apiState = g_saved_state;
  } else {
    // The words the list loads stay here but reached only the list.
    g_apiState.layoutInStream &= static_cast<uint16_t>(~g_list_layout_writes);
  }
  if (size != 0) {
    if (g_recorded.size() >= kMaxRecordedLists) g_recorded.clear();
    g_recorded[g_recording_buffer] = {size, XXH3_64bits(g_recording_buffer, size), g_list_layout_writes};
  } else {
    g_recorded.erase(g_recording_buffer);
  }
  return size;
}

void GXCallDisplayList(const void* list, uint32_t size) {
  if (g_apiState.dirtyGroups != 0) flush_dirty_state();
  const RecordedList* recorded = recorded_by_host(list, size);
  if (!recorded) {
    // Mark the bytes as a foreign list: the processor refuses extension commands inside them.
    write_extension(GX_EASEL_GUEST_LIST);
    write_u32(size);
  }
  // A foreign list may load any layout register; the stream then holds a layout this state does not.
  g_apiState.layoutInStream &= static_cast<uint16_t>(recorded ? ~recorded->layout : 0);
  write_bytes(list, size);
  fifo::publish();
}

} // extern "C"
