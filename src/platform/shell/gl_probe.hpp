// The kind of OpenGL a window on the default display gets. Main thread, after GTK is up.
#pragma once
#include "platform/shell/gl_kind.hpp"

namespace platform::shell {

// Asked once per process; later calls return the first answer.
GlKind window_gl();

}  // namespace platform::shell
