// Preloaded into weston by the Wayland start tests: the compositor offers fifo-v1 (wp_fifo_manager_v1), as
// GNOME 48 and current KDE do, and SDL takes its Wayland driver by itself on such a compositor, X display or
// not. Debian 12's weston has no fifo-v1 of its own. Its requests are taken and do nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

static const struct wl_interface fifo_interface;

static const struct wl_message fifo_requests[] = {
    {"set_barrier", "", NULL},
    {"wait_barrier", "", NULL},
    {"destroy", "", NULL},
};

static const struct wl_interface fifo_interface = {"wp_fifo_v1", 1, 3, fifo_requests, 0, NULL};

static const struct wl_interface* get_fifo_types[] = {&fifo_interface, &wl_surface_interface};

static const struct wl_message manager_requests[] = {
    {"destroy", "", NULL},
    {"get_fifo", "no", get_fifo_types},
};

static const struct wl_interface manager_interface = {"wp_fifo_manager_v1", 1, 2, manager_requests, 0, NULL};

static void destroy(struct wl_client* client, struct wl_resource* resource) {
    (void)client;
    wl_resource_destroy(resource);
}

static void barrier(struct wl_client* client, struct wl_resource* resource) {
    (void)client;
    (void)resource;
}

static const struct {
    void (*set_barrier)(struct wl_client*, struct wl_resource*);
    void (*wait_barrier)(struct wl_client*, struct wl_resource*);
    void (*destroy)(struct wl_client*, struct wl_resource*);
} fifo_impl = {barrier, barrier, destroy};

static void get_fifo(struct wl_client* client, struct wl_resource* manager, uint32_t id, struct wl_resource* surface) {
    (void)surface;
    struct wl_resource* fifo = wl_resource_create(client, &fifo_interface, wl_resource_get_version(manager), id);
    if (fifo == NULL) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(fifo, &fifo_impl, NULL, NULL);
}

static const struct {
    void (*destroy)(struct wl_client*, struct wl_resource*);
    void (*get_fifo)(struct wl_client*, struct wl_resource*, uint32_t, struct wl_resource*);
} manager_impl = {destroy, get_fifo};

static void bind_manager(struct wl_client* client, void* data, uint32_t version, uint32_t id) {
    (void)data;
    struct wl_resource* manager = wl_resource_create(client, &manager_interface, (int)version, id);
    if (manager == NULL) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(manager, &manager_impl, NULL, NULL);
}

// The clients weston starts (its shell, its keyboard) are not given the global.
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

struct wl_display* wl_display_create(void) {
    struct wl_display* (*real)(void) = (struct wl_display * (*)(void)) dlsym(RTLD_NEXT, "wl_display_create");
    struct wl_display* display = real ? real() : NULL;
    if (display != NULL && wl_global_create(display, &manager_interface, 1, NULL, bind_manager) == NULL) abort();
    return display;
}
