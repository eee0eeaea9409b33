// What kind of OpenGL a window gets, told from its renderer: WebKit's accelerated
// compositing pays off only on a hardware driver. Free of GTK, so it can be tested alone.
#pragma once
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {

enum class GlKind { Missing, Software, Hardware };

// `renderer` is the GL renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)"); `accelerated`
// is the driver's own answer where it gives one. An empty renderer means no GL.
inline GlKind gl_kind(std::string_view renderer, std::optional<bool> accelerated) {
  if (renderer.empty()) return GlKind::Missing;
  if (accelerated == false) return GlKind::Software;
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Mesa's rasterisers, Google's and Microsoft's CPU renderers.
  static constexpr std::array<std::string_view, 6> kSoftware{
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "microsoft basic render"};
  for (std::string_view name : kSoftware)
    if (lower.find(name) != std::string::npos) return GlKind::Software;
  return GlKind::Hardware;
}

}  // namespace platform::shell
