// Default options of the sanitizer builds. A report ends the process with an exit status of its
// own, which the test harness tells apart from the launcher's; reports wholly inside system
// libraries are suppressed by the files beside this one. *_OPTIONS in the environment override.
#include <cstdlib>
#include <thread>

#define ZARN_STRINGIFY2(x) #x
#define ZARN_STRINGIFY(x) ZARN_STRINGIFY2(x)
#define ZARN_EXIT_OPTION "exitcode=" ZARN_STRINGIFY(ZARN_SANITIZER_EXIT)

#define ZARN_DEFAULT_OPTIONS(name, options) \
  extern "C" __attribute__((visibility("default"), used)) const char* name() { return options; }

#if ZARN_SANITIZE_ASAN
ZARN_DEFAULT_OPTIONS(__asan_default_options, ZARN_EXIT_OPTION ":detect_leaks=1")
ZARN_DEFAULT_OPTIONS(__ubsan_default_options, ZARN_EXIT_OPTION ":halt_on_error=1:print_stacktrace=1")
ZARN_DEFAULT_OPTIONS(__lsan_default_options,
                     ZARN_EXIT_OPTION ":print_suppressions=0:suppressions=" ZARN_SANITIZER_SUPPRESSIONS "/lsan.supp")
#endif

#if ZARN_SANITIZE_TSAN
// Tests fork copies of themselves while their loopback servers' threads wait, and the copies
// start threads of their own (ends_within, the updater's private mounts).
ZARN_DEFAULT_OPTIONS(__tsan_default_options, ZARN_EXIT_OPTION
                     ":second_deadlock_stack=1:die_after_fork=0:suppressions=" ZARN_SANITIZER_SUPPRESSIONS "/tsan.supp")
#endif

// ZARN_TEST_SANITIZER_FAULT set: a deliberate fault as the process starts, which the sanitizer
// reports, so that the tests can show that such a report fails them.

namespace {

#if ZARN_SANITIZE_ASAN
void fault() {
  volatile char* bytes = new char[8];
  bytes[8] = 1;  // one past the end
  delete[] bytes;
}
#endif

#if ZARN_SANITIZE_TSAN
int g_unguarded = 0;
void fault() {
  std::thread other([] { ++g_unguarded; });
  ++g_unguarded;  // unordered with the other thread's write
  other.join();
}
#endif

// Runs before main in every executable of the build; the tests set it only for a launcher they start.
__attribute__((constructor)) void fault_when_asked() {
  if (std::getenv("ZARN_TEST_SANITIZER_FAULT")) fault();
}

}  // namespace
