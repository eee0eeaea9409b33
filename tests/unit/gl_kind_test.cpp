/*
 * Checks that gl_kind sorts a renderer string, together with the driver's optional accelerated
 * flag, into Software, Hardware or Missing. A known software renderer name wins even over a true
 * flag, and an unrecognised name with a false flag reads as Software. Ordinary GPU names with no
 * flag read as Hardware, and an empty name is Missing whatever the flag says.
 */
#include <gtest/gtest.h>

#include "platform/shell/gl_kind.hpp"

namespace {

using platform::shell::gl_kind;
using platform::shell::GlKind;

TEST(GlKind, RendererNamesAndTheDriversOwnAnswer) {
  struct Case {
    const char* renderer;
    std::optional<bool> accelerated;
    GlKind want;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, GlKind::Software},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true, GlKind::Software},  // the name wins over a wrong flag
      {"softpipe", std::nullopt, GlKind::Software},
      {"Software Rasterizer", std::nullopt, GlKind::Software},
      {"Mesa X11 swrast", std::nullopt, GlKind::Software},
      {"Google SwiftShader", std::nullopt, GlKind::Software},
      {"D3D12 (Microsoft Basic Render Driver)", std::nullopt, GlKind::Software},
      {"virgl (some unknown host)", false, GlKind::Software},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true, GlKind::Hardware},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", std::nullopt, GlKind::Hardware},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", std::nullopt, GlKind::Hardware},
      {"", std::nullopt, GlKind::Missing},
      {"", true, GlKind::Missing},
  };
  // On failure each case prints its renderer string, so the failing name is visible.
  for (const auto& c : cases)
    EXPECT_EQ(gl_kind(c.renderer, c.accelerated), c.want) << c.renderer;
}

}  // namespace
