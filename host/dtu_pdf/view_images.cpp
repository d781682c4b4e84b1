#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "host/dtu_pdf/view_draw.h"
#include "host/dtu_pdf/wacom_dtu_pdf.h"

namespace tavora {

cairo_surface_t* decodeImageToSurface(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (!loader) return nullptr;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &error);
  if (error) g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (error) g_clear_error(&error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  cairo_surface_t* out = nullptr;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    out = view_draw::newWhiteSurface(w, h);
    if (out) {
      cairo_surface_flush(out);
      uint8_t* dst = cairo_image_surface_get_data(out);
      const int dstStride = cairo_image_surface_get_stride(out);
      const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const guchar* p = src + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
          const unsigned a = alpha ? p[3] : 255;
          uint8_t* q = dst + static_cast<size_t>(y) * dstStride + static_cast<size_t>(x) * 4;
          // Over opaque white.
          q[0] = static_cast<uint8_t>((p[2] * a + 255 * (255 - a)) / 255);
          q[1] = static_cast<uint8_t>((p[1] * a + 255 * (255 - a)) / 255);
          q[2] = static_cast<uint8_t>((p[0] * a + 255 * (255 - a)) / 255);
          q[3] = 0xFF;
        }
      }
      cairo_surface_mark_dirty(out);
    }
  }
  g_object_unref(loader);
  return out;
}

}  // namespace tavora
