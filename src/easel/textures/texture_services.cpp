// The installed texture-pack and EFB-copy memory services and their do-nothing defaults.
#include "easel/textures/texture_services.h"

#include <atomic>

namespace easel::gfx {
namespace {
TexturePackServices g_default_packs;
EfbRamServices g_default_efb_ram;
// Both pointers start at the defaults and the setters replace null with them, so the getters
// dereference without a check.
std::atomic<TexturePackServices*> g_packs{&g_default_packs};
std::atomic<EfbRamServices*> g_efb_ram{&g_default_efb_ram};
} // namespace

TexturePackServices& texture_packs() { return *g_packs.load(std::memory_order_acquire); }
void set_texture_pack_services(TexturePackServices* s) {
  // Only the address is kept, so the object must outlive its use. The release store pairs with the
  // getter's acquire load.
  g_packs.store(s ? s : &g_default_packs, std::memory_order_release);
}
EfbRamServices& efb_ram_services() { return *g_efb_ram.load(std::memory_order_acquire); }
void set_efb_ram_services(EfbRamServices* s) { g_efb_ram.store(s ? s : &g_default_efb_ram, std::memory_order_release); }

} // namespace easel::gfx
