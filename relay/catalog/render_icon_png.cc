#include "relay/catalog/render_icon_png.h"

#include <algorithm>
#include <cairo.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>
#include <mutex>
#include <png.h>
#include <vector>

#include "platform/bounded_read.h"
#include "relay/catalog/icon_theme.h"

namespace mosslark::relay {

namespace {

enum class IconFormat { kPng, kSvg, kXpm };

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroy>;

uint32_t bigEndian32(std::string_view bytes, size_t offset) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

bool acceptableSide(long long side) { return side > 0 && side <= kIconMaxSide; }

// True when the chunks of a PNG run from its signature to an IEND chunk
// within the bytes: the decoder would draw a cut-off file half empty.
bool pngIsComplete(std::string_view bytes) {
  size_t offset = 8;
  while (offset + 12 <= bytes.size()) {
    uint32_t length = bigEndian32(bytes, offset);
    if (length > bytes.size() - offset - 12) return false;
    if (bytes.substr(offset + 4, 4) == "IEND") return true;
    offset += 12 + static_cast<size_t>(length);
  }
  return false;
}

std::optional<IconFormat> sniffFormat(std::string_view bytes) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.substr(0, 8) == kPngSignature) {
    // The first chunk is IHDR with width and height: refuse decompression
    // bombs before the decoder allocates for them.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    if (!acceptableSide(bigEndian32(bytes, 16)) || !acceptableSide(bigEndian32(bytes, 20))) return std::nullopt;
    if (!pngIsComplete(bytes)) return std::nullopt;
    return IconFormat::kPng;
  }
  if (bytes.substr(0, 2) == "\x1f\x8b") return std::nullopt;  // compressed SVG: unbounded once inflated
  size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && bytes.substr(start, 9) == "/* XPM */") return IconFormat::kXpm;
  if (bytes.find("<svg") != std::string_view::npos) return IconFormat::kSvg;
  return std::nullopt;
}

// Called once the loader knows the image's size: decode (or, for SVG,
// render) straight at 64 x 64.
void onSizePrepared(GdkPixbufLoader* loader, int, int, gpointer) {
  gdk_pixbuf_loader_set_size(loader, kIconPixels, kIconPixels);
}

PixbufPtr loadWithLoader(std::string_view bytes, const char* type) {
  GError* error = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    g_clear_error(&error);
    return nullptr;
  }
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), nullptr);
  bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                         &error);
  g_clear_error(&error);
  bool closed = gdk_pixbuf_loader_close(loader.get(), &error);  // always closed, also after a failed write
  g_clear_error(&error);
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// The quoted strings of an XPM file (a C array of strings), comments skipped.
std::optional<std::vector<std::string>> xpmStrings(std::string_view text) {
  std::vector<std::string> strings;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 1;
    } else if (text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      strings.emplace_back(text.substr(i + 1, end - i - 1));
      i = end;
    }
  }
  return strings;
}

// The XPM decoder trusts its array: it must hold the header, every colour
// line and every row at full length, or the decoder would read past it.
PixbufPtr loadXpm(std::string_view bytes) {
  std::optional<std::vector<std::string>> strings = xpmStrings(bytes);
  if (!strings || strings->empty()) return nullptr;
  long long width = 0, height = 0, colours = 0, charsPerPixel = 0;
  if (std::sscanf(strings->front().c_str(), "%lld %lld %lld %lld", &width, &height, &colours, &charsPerPixel) != 4) {
    return nullptr;
  }
  if (!acceptableSide(width) || !acceptableSide(height) || colours <= 0 || colours > 65536 || charsPerPixel <= 0 ||
      charsPerPixel > 8) {
    return nullptr;
  }
  size_t needed = 1 + static_cast<size_t>(colours) + static_cast<size_t>(height);
  if (strings->size() < needed) return nullptr;
  for (size_t i = 1; i <= static_cast<size_t>(colours); ++i) {
    if ((*strings)[i].size() < static_cast<size_t>(charsPerPixel)) return nullptr;
  }
  for (size_t i = 1 + static_cast<size_t>(colours); i < needed; ++i) {
    if ((*strings)[i].size() < static_cast<size_t>(width * charsPerPixel)) return nullptr;
    if ((*strings)[i].find('\0') != std::string::npos) return nullptr;
  }
  std::vector<const char*> lines;
  for (size_t i = 0; i < needed; ++i) lines.push_back((*strings)[i].c_str());
  lines.push_back(nullptr);
  return PixbufPtr(gdk_pixbuf_new_from_xpm_data(lines.data()));
}

// The pixbuf as a cairo image surface (premultiplied, native-endian ARGB).
SurfacePtr surfaceFromPixbuf(const GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return nullptr;
  }
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (width <= 0 || height <= 0 || channels != (alpha ? 4 : 3)) return nullptr;
  int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    const guint8* in = pixels + static_cast<size_t>(y) * rowstride;
    auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x, in += channels) {
      uint32_t a = alpha ? in[3] : 255;
      auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
      out[x] = a << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// The source scaled into the whole 64 x 64 rectangle, copy compositing.
SurfacePtr drawScaled(cairo_surface_t* source, int width, int height) {
  SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconPixels, kIconPixels));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  ContextPtr context(cairo_create(target.get()));
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_scale(context.get(), static_cast<double>(kIconPixels) / width, static_cast<double>(kIconPixels) / height);
  cairo_set_source_surface(context.get(), source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(context.get()), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(context.get()), CAIRO_EXTEND_PAD);  // no faded edges when scaling
  cairo_set_operator(context.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(context.get());
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  context.reset();
  cairo_surface_flush(target.get());
  return target;
}

// An RGBA PNG (colour type 6, alpha always present, also for an opaque icon).
std::optional<std::string> encodePng(cairo_surface_t* surface) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> rgba(static_cast<size_t>(kIconPixels) * kIconPixels * 4);
  for (int y = 0; y < kIconPixels; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    unsigned char* out = rgba.data() + static_cast<size_t>(y) * kIconPixels * 4;
    for (int x = 0; x < kIconPixels; ++x) {
      uint32_t pixel = in[x];
      uint32_t a = pixel >> 24;
      auto unpremultiply = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      out[x * 4 + 0] = static_cast<unsigned char>(unpremultiply(pixel >> 16 & 0xff));
      out[x * 4 + 1] = static_cast<unsigned char>(unpremultiply(pixel >> 8 & 0xff));
      out[x * 4 + 2] = static_cast<unsigned char>(unpremultiply(pixel & 0xff));
      out[x * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kIconPixels;
  image.height = kIconPixels;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png.resize(size);
  return png;
}

// Decoding is serialised. The loaders used declare themselves thread-safe,
// but GLib and librsvg synchronise their shared state (slice allocator, type
// system, caches) with locks of their own built on futexes, which the thread
// sanitizer cannot see; one lock of ours around the decode step (about a
// millisecond an icon) keeps concurrent catalogs provably ordered. Drawing and
// encoding run in parallel.
std::mutex& decodeMutex() {
  static std::mutex mutex;
  return mutex;
}

// The icon decoded into an image surface of its own size (SVG: 64 x 64); the
// pixbuf is gone again before the lock is released.
SurfacePtr decode(std::string_view bytes, IconFormat format) {
  std::lock_guard lock(decodeMutex());
  PixbufPtr pixbuf;
  switch (format) {
    case IconFormat::kPng: pixbuf = loadWithLoader(bytes, "png"); break;
    case IconFormat::kSvg: pixbuf = loadWithLoader(bytes, "svg"); break;
    case IconFormat::kXpm: pixbuf = loadXpm(bytes); break;
  }
  if (!pixbuf) return nullptr;
  return surfaceFromPixbuf(pixbuf.get());
}

}  // namespace

std::optional<std::string> renderIconPNGFromBytes(std::string_view bytes) {
  if (bytes.size() > kIconFileLimit) return std::nullopt;
  std::optional<IconFormat> format = sniffFormat(bytes);
  if (!format) return std::nullopt;
  SurfacePtr source = decode(bytes, *format);
  if (!source) return std::nullopt;
  SurfacePtr target = drawScaled(source.get(), cairo_image_surface_get_width(source.get()),
                                 cairo_image_surface_get_height(source.get()));
  if (!target) return std::nullopt;
  return encodePng(target.get());
}

std::optional<std::string> renderIconPNG(const std::string& iconPath) {
  Result<std::string, FileReadError> bytes = readFile(iconPath, kIconFileLimit);
  if (!bytes) return std::nullopt;
  return renderIconPNGFromBytes(bytes.value());
}

}  // namespace mosslark::relay
