// The draw-type and encoder-task-type registries: handles with generations, so a stale handle never
// finds a later registration in the same slot.
#include "easel/device/gpu.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/frame_internal.h"
#include "easel/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace easel::gfx {
namespace {

// Two tables of callbacks, one for draws and one for encoder tasks, are kept behind 64-bit
// handles. Registering fills an entry and packs its index and generation into the handle; the find
// functions unpack and check it, then copy the callback and user pointer out. One lock guards both
// tables, so no lookup sees a half-filled entry, and it is released before the caller uses the
// copies.
constexpr LogModule Log{"easel::gfx"};

struct DrawEntry {
  std::string name;
  DrawCallback draw = nullptr;
  void* user = nullptr;
  uint32_t generation = 1;
};

struct TaskEntry {
  std::string name;
  EncodeCallback encode = nullptr;
  void* user = nullptr;
  AfterSubmitCallback after_submit = nullptr;
  uint32_t generation = 1;
};

template <typename Entry>
struct Registry {
  std::vector<Entry> entries;
  std::vector<uint32_t> free_list;

  // The entry a handle names, when its generation matches and its callback is set.
  template <typename Callback>
  Entry* find(uint64_t handle, Callback Entry::*callback) {
    if (handle == 0) return nullptr;
    // The low half is the index and the high half the generation: 0x300000002 names entry 2 in its
    // generation 3.
    const auto index = static_cast<uint32_t>(handle);
    const auto generation = static_cast<uint32_t>(handle >> 32);
    if (index >= entries.size()) return nullptr;
    Entry& e = entries[index];
    if (e.generation != generation || e.*callback == nullptr) return nullptr;
    return &e;
  }

  // The pointer holds only until the next add, which may move the vector's storage, so callers
  // fill the entry while still holding g_lock.
  std::pair<Entry*, uint64_t> add() {
    uint32_t index;
    if (!free_list.empty()) {
      index = free_list.back();
      free_list.pop_back();
    } else {
      index = static_cast<uint32_t>(entries.size());
      entries.emplace_back();
    }
    Entry& e = entries[index];
    return {&e, (uint64_t{e.generation} << 32) | index};
  }

  void remove(Entry& e, uint32_t index) {
    // Entry{} sets the generation back to 1, so it is carried over one higher: after handle
    // 0x100000000 is removed, the slot's next handle is 0x200000000.
    const uint32_t generation = e.generation + 1;
    e = Entry{};
    e.generation = generation;
    free_list.push_back(index);
  }
};

std::mutex g_lock; // both registries
Registry<DrawEntry> g_draw_types;
Registry<TaskEntry> g_task_types;

} // namespace

uint64_t register_draw_type(const DrawTypeDesc& desc) {
  // A null callback marks a free entry, so one registered with it could be neither found nor
  // removed.
  if (desc.draw == nullptr) {
    Log.report(EASEL_LOG_WARNING, "register_draw_type: draw callback is null");
    return 0;
  }
  std::lock_guard lk(g_lock);
  auto [e, handle] = g_draw_types.add();
  e->name = desc.name ? desc.name : "";
  e->draw = desc.draw;
  e->user = desc.user;
  return handle;
}

void unregister_draw_type(uint64_t handle) {
  std::lock_guard lk(g_lock);
  // A zero or outdated handle finds nothing, so unregistering twice does not put the index on the
  // free list twice.
  if (DrawEntry* e = g_draw_types.find(handle, &DrawEntry::draw)) {
    g_draw_types.remove(*e, static_cast<uint32_t>(handle));
  }
}

uint64_t register_encoder_task_type(const EncoderTaskTypeDesc& desc) {
  if (desc.encode == nullptr) {
    Log.report(EASEL_LOG_WARNING, "register_encoder_task_type: callback is null");
    return 0;
  }
  std::lock_guard lk(g_lock);
  auto [e, handle] = g_task_types.add();
  e->name = desc.name ? desc.name : "";
  e->encode = desc.encode;
  e->user = desc.user;
  e->after_submit = desc.after_submit;
  return handle;
}

void unregister_encoder_task_type(uint64_t handle) {
  std::lock_guard lk(g_lock);
  if (TaskEntry* e = g_task_types.find(handle, &TaskEntry::encode)) {
    g_task_types.remove(*e, static_cast<uint32_t>(handle));
  }
}

FoundDrawType find_draw_type(uint64_t handle) {
  std::lock_guard lk(g_lock);
  // Unregistering later does not recall these copies, so what user points to must outlive their
  // use.
  if (const DrawEntry* e = g_draw_types.find(handle, &DrawEntry::draw)) return {true, e->draw, e->user};
  return {};
}

FoundEncoderTaskType find_encoder_task_type(uint64_t handle) {
  std::lock_guard lk(g_lock);
  if (const TaskEntry* e = g_task_types.find(handle, &TaskEntry::encode)) {
    return {true, e->encode, e->user, e->after_submit};
  }
  return {};
}

void clear_registries() {
  std::lock_guard lk(g_lock);
  g_draw_types = {};
  g_task_types = {};
}

EncoderContext encoder_context() {
  const SharedResources* s = shared_resources();
  return {webgpu::g_device.get(),       webgpu::g_queue.get(),      s->vertex_buffer.get(),
          s->index_buffer.get(),         s->uniform_buffer.get(),    s->storage_buffer.get()};
}

} // namespace easel::gfx
