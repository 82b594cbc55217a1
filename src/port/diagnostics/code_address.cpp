// Code addresses to module and symbol names from inside signal handlers. dladdr takes the loader's lock,
// which a thread inside dlopen holds (for as long as a library constructor runs); _dl_find_object does not,
// and the symbols come from the module's dynamic symbol table, which stays mapped while the module is loaded.
#include "port/diagnostics/code_address.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>

namespace port::detail {

namespace {

char g_programPath[4096] = "?";
std::atomic<bool> g_prepared{false};

// The dynamic section's pointers, relocated by the loader on most objects and left as offsets on others.
uintptr_t relocated(ElfW(Addr) p, uintptr_t bias) { return p < bias ? p + bias : p; }

// Number of entries of the dynamic symbol table, from its hash table.
size_t symbolCount(const uint32_t* sysvHash, const uint32_t* gnuHash) {
    if (sysvHash)
        return sysvHash[1];
    if (!gnuHash)
        return 0;
    uint32_t buckets = gnuHash[0], offset = gnuHash[1], bloomWords = gnuHash[2];
    if (buckets == 0 || buckets > (1u << 24) || bloomWords > (1u << 24))
        return 0;
    const uint32_t* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + bloomWords);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < buckets; ++b)
        if (bucket[b] > last)
            last = bucket[b];
    if (last < offset)
        return offset;
    // The chain of the highest bucket ends at the last symbol (its low bit set).
    for (uint32_t guard = 0; !(chain[last - offset] & 1u) && guard < (1u << 24); ++guard)
        ++last;
    return size_t(last) + 1;
}

void findSymbol(const link_map* map, uintptr_t address, CodeAddress& out) {
    uintptr_t bias = map->l_addr;
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    size_t strsz = 0;
    const uint32_t* sysvHash = nullptr;
    const uint32_t* gnuHash = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d && d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(relocated(d->d_un.d_ptr, bias)); break;
        case DT_STRTAB: strtab = reinterpret_cast<const char*>(relocated(d->d_un.d_ptr, bias)); break;
        case DT_STRSZ: strsz = d->d_un.d_val; break;
        case DT_HASH: sysvHash = reinterpret_cast<const uint32_t*>(relocated(d->d_un.d_ptr, bias)); break;
        case DT_GNU_HASH: gnuHash = reinterpret_cast<const uint32_t*>(relocated(d->d_un.d_ptr, bias)); break;
        }
    }
    if (!symtab || !strtab)
        return;
    size_t count = symbolCount(sysvHash, gnuHash);
    const ElfW(Sym)* best = nullptr;
    uintptr_t bestStart = 0;
    for (size_t i = 0; i < count; ++i) {
        const ElfW(Sym)& s = symtab[i];
        unsigned type = ELF64_ST_TYPE(s.st_info);
        if (s.st_shndx == SHN_UNDEF || s.st_name >= strsz || (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_OBJECT))
            continue;
        uintptr_t start = bias + s.st_value;
        bool inside = s.st_size ? address >= start && address - start < s.st_size : address == start;
        if (inside && (!best || start > bestStart)) {
            best = &s;
            bestStart = start;
        }
    }
    if (best) {
        out.symbol = strtab + best->st_name;
        out.symbolOffset = address - bestStart;
    }
}

} // namespace

void prepareCodeAddresses() {
    if (g_prepared.exchange(true))
        return;
    ssize_t n = readlink("/proc/self/exe", g_programPath, sizeof g_programPath - 1);
    g_programPath[n > 0 ? n : 0] = '\0';
    if (n <= 0) {
        g_programPath[0] = '?';
        g_programPath[1] = '\0';
    }
}

CodeAddress describeCodeAddress(const void* address) {
    CodeAddress out;
    out.moduleOffset = uintptr_t(address);
    dl_find_object found{};
    if (!address || _dl_find_object(const_cast<void*>(address), &found) != 0)
        return out;
    out.moduleOffset = uintptr_t(address) - uintptr_t(found.dlfo_map_start);
    const link_map* map = found.dlfo_link_map;
    if (!map)
        return out;
    // The program itself has an empty name in the loader's list.
    out.module = map->l_name && map->l_name[0] ? map->l_name : g_programPath;
    findSymbol(map, uintptr_t(address), out);
    return out;
}

} // namespace port::detail
