// Prints what the accessibility bus shows of one process's windows: one line per shown node,
//   depth \t role \t name \t text \t x,y,width,height (in its window) \t flags
// where flags holds "s" when the node is showing and "f" when it has the keyboard focus.
// Usage: page_text_probe. It writes a line "." once the bus answers; then each line read on
// standard input names a process id, and the answer is its nodes and then a line ".". One connection to the bus serves every reading, the bus being
// the one that the session bus of the environment names.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string clean(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) out += *p == '\t' || *p == '\n' || *p == '\r' ? ' ' : *p;
  return out;
}

void print(AtspiAccessible* node, int depth) {
  if (depth > 80) return;
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  const bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);

  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(node, &error);
  g_clear_error(&error);
  gchar* role = atspi_accessible_get_role_name(node, &error);
  g_clear_error(&error);
  gchar* text = nullptr;
  if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
    const gint n = atspi_text_get_character_count(t, nullptr);
    text = atspi_text_get_text(t, 0, n > 400 ? 400 : n, nullptr);
    g_object_unref(t);
  }
  int x = 0, y = 0, w = 0, h = 0;
  if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
      x = r->x, y = r->y, w = r->width, h = r->height;
      g_free(r);
    }
    g_object_unref(c);
  }
  std::printf("%d\t%s\t%s\t%s\t%d,%d,%d,%d\t%s\n", depth, clean(role).c_str(), clean(name).c_str(), clean(text).c_str(), x,
              y, w, h, (std::string(showing ? "s" : "") + (focused ? "f" : "")).c_str());
  g_free(name);
  g_free(role);
  g_free(text);

  const gint n = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    print(child, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

// Prints the nodes of every application of that process; false when there is none.
bool print_process(long pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  int found = 0;
  const gint n = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == pid) {
      print(app, 0);
      ++found;
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found > 0;
}

int main() {
  if (atspi_init() > 1) return 1;
  // The desktop asked for once first: the registry is started before the first reading (a
  // window that starts meanwhile finds it answering).
  if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
    (void)atspi_accessible_get_child_count(desktop, nullptr);
    g_object_unref(desktop);
  }
  std::printf(".\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const long pid = std::strtol(line, nullptr, 10);
    if (pid > 0) (void)print_process(pid);
    std::printf(".\n");
    std::fflush(stdout);
  }
  return 0;
}
