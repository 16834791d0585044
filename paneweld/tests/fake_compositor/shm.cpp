// wl_shm with pools and buffers of our own, so tests see the file a client shares.
//
//   shm [version=1] [formats=0,1]
//
// Each create_pool logs "shm pool path=<the fd's /proc link> mode=<octal> size=<n>".
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "compositor.h"
#include "wayland-server-protocol.h"

namespace fake {

namespace {

// The client's descriptor is kept open; size follows resize requests.
struct Pool {
  int fd;
  int32_t size;
};

struct Buffer {
  ShmBufferInfo info;
};

void buffer_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
const struct wl_buffer_interface kBufferImpl = {buffer_destroy};

void free_buffer(wl_resource* r) {
  delete static_cast<Buffer*>(wl_resource_get_user_data(r));
}

void pool_create_buffer(wl_client* client, wl_resource* pool_resource, uint32_t id, int32_t offset,
                        int32_t width, int32_t height, int32_t stride, uint32_t format) {
  auto* pool = static_cast<Pool*>(wl_resource_get_user_data(pool_resource));
  wl_resource* r = wl_resource_create(client, &wl_buffer_interface, 1, id);
  // Each buffer copies the pool's descriptor and current size, so a later resize is not seen by
  // existing buffers, and the copied descriptor stays valid because pools are never freed.
  auto* buffer = new Buffer{{pool->fd, pool->size, offset, width, height, stride, format}};
  wl_resource_set_implementation(r, &kBufferImpl, buffer, free_buffer);
  log_line("shm buffer %dx%d stride=%d format=%u", width, height, stride, format);
}

void pool_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
void pool_resize(wl_client*, wl_resource* r, int32_t size) {
  static_cast<Pool*>(wl_resource_get_user_data(r))->size = size;
}
const struct wl_shm_pool_interface kPoolImpl = {pool_create_buffer, pool_destroy, pool_resize};

// Buffers keep using the descriptor, so a pool is never freed.
void shm_create_pool(wl_client* client, wl_resource* shm, uint32_t id, int32_t fd, int32_t size) {
  char link[64], path[PATH_MAX] = "";
  // readlink gives the path behind the descriptor and does not terminate it, so the terminator is
  // added by hand. If readlink fails, path stays empty.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0) path[n] = '\0';
  struct stat st {};
  fstat(fd, &st);
  // Only permission, setuid, setgid and sticky bits are logged, as four octal digits, for example
  // 0600.
  log_line("shm pool path=%s mode=%04o size=%d", path, st.st_mode & 07777, size);
  wl_resource* r =
      wl_resource_create(client, &wl_shm_pool_interface, wl_resource_get_version(shm), id);
  wl_resource_set_implementation(r, &kPoolImpl, new Pool{fd, size}, nullptr);
}

const struct wl_shm_interface kShmImpl = {shm_create_pool};

void bind_shm(wl_client* client, void* data, uint32_t version, uint32_t id) {
  // The format list comes from add_shm and is never freed, so every bind can read it.
  auto* formats = static_cast<std::vector<int64_t>*>(data);
  wl_resource* r = wl_resource_create(client, &wl_shm_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kShmImpl, nullptr, nullptr);
  for (int64_t f : *formats) wl_shm_send_format(r, static_cast<uint32_t>(f));
}

}  // namespace

void add_shm(Compositor& c, const Directive& d) {
  // The default 0,1 advertises the two formats wl_shm requires: argb8888 and xrgb8888.
  auto* formats = new std::vector<int64_t>(numbers(d.get_or("formats", "0,1")));
  wl_global_create(c.display, &wl_shm_interface, static_cast<int>(d.get_int("version", 1)), formats,
                   bind_shm);
}

const ShmBufferInfo* shm_buffer_of(wl_resource* r) {
  // The implementation pointer is checked as well as the interface, so only buffers made by
  // pool_create_buffer yield info; any other buffer gives nullptr.
  if (!wl_resource_instance_of(r, &wl_buffer_interface, &kBufferImpl)) return nullptr;
  return &static_cast<Buffer*>(wl_resource_get_user_data(r))->info;
}

}  // namespace fake
