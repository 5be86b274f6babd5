// renderIconPNG: draws one icon file (PNG, SVG or XPM) into a 64 x 64 RGBA
// surface, scaled into the whole rectangle with copy compositing (the source,
// transparency included, replaces the destination), and encodes it as an RGBA
// PNG. Calls may run on several threads at once: each uses its own loader,
// pixbuf and surfaces, and the decoding step (gdk-pixbuf, librsvg) is
// serialised by one process-wide lock; drawing and encoding run in parallel.
//
// Files come from desktop entries and icon themes that the user controls, so
// they are treated as untrusted: files over kIconFileLimit bytes, raster
// images over kIconMaxSide pixels a side, compressed SVG and anything that
// does not look like one of the three formats are refused before a decoder
// sees them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mosslark::relay {

inline constexpr size_t kIconFileLimit = 4 * 1024 * 1024;
inline constexpr int kIconMaxSide = 4096;

// The PNG file bytes, or none when the file is missing, refused or broken.
std::optional<std::string> renderIconPNG(const std::string& iconPath);

// The same for the contents of an icon file.
std::optional<std::string> renderIconPNGFromBytes(std::string_view bytes);

}  // namespace mosslark::relay
