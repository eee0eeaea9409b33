#include "platform/shell/gl_probe.hpp"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "zarn_config.hpp"

namespace platform::shell {
namespace {

// A GL context of GDK's on a window that is never shown: works for any driver and any
// display, at the price of making a context (tens of milliseconds with a software driver).
GlKind probe_context() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  GError* err = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(window), &err);
  GlKind kind = GlKind::Missing;
  if (context && gdk_gl_context_realize(context, &err)) {
    gdk_gl_context_make_current(context);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    kind = gl_kind(renderer ? renderer : "", std::nullopt);
    gdk_gl_context_clear_current();
  }
  g_clear_error(&err);
  if (context) g_object_unref(context);
  gtk_widget_destroy(window);
  return kind;
}

// Mesa answers for the X screen without a context: its renderer's name and whether it is
// accelerated. Other GLX drivers (and other displays) take the context's way.
GlKind probe() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return GlKind::Missing;
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* dpy = gdk_x11_display_get_xdisplay(display);
    if (!epoxy_has_glx(dpy)) return GlKind::Missing;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    unsigned accelerated = 0;
    if (epoxy_has_glx_extension(dpy, screen, "GLX_MESA_query_renderer") &&
        glXQueryRendererIntegerMESA(dpy, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated)) {
      const char* renderer = glXQueryRendererStringMESA(dpy, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
      return gl_kind(renderer && *renderer ? renderer : "unnamed", accelerated != 0);
    }
  }
  return probe_context();
}

}  // namespace

GlKind window_gl() {
  static const GlKind kind = [] {
    // A test build may name the renderer in place of the driver's answer.
    if constexpr (zarn_config::kTestCaFile[0] != '\0')
      if (const char* renderer = std::getenv("ZARN_TEST_GL_RENDERER")) return gl_kind(renderer, std::nullopt);
    return probe();
  }();
  return kind;
}

}  // namespace platform::shell
