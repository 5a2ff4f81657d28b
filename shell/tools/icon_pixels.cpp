// Build step: decodes the default window icon (PNG) to raw 8-bit RGBA, rows top to bottom.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_pixels INPUT.png OUTPUT.rgba\n");
    return 1;
  }
  GError* error = nullptr;
  // The deleter drops the reference this program owns on each return path. On failure the pointer
  // is null, and the GError, if set, has to be freed separately.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> loaded(gdk_pixbuf_new_from_file(argv[1], &error),
                                                               g_object_unref);
  if (!loaded) {
    std::fprintf(stderr, "icon_pixels: %s\n", error ? error->message : "cannot load");
    if (error) g_error_free(error);
    return 1;
  }
  // Gives the image four bytes per pixel even if the PNG has no alpha channel; FALSE means that no
  // colour is turned transparent.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0),
                                                             g_object_unref);
  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  if (width != 32 || height != 32) {
    std::fprintf(stderr, "icon_pixels: expected 32 x 32, got %d x %d\n", width, height);
    return 1;
  }
  // Rows may be padded, so reading steps by the stride while writing takes only width * 4 = 128
  // bytes, 4096 for the whole icon.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  for (int row = 0; row < height; ++row) {
    out.write(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(row) * stride), width * 4);
  }
  return out ? 0 : 1;
}
