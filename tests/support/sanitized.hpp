// What a sanitizer build changes for the tests.
#pragma once

namespace zt {

// A sanitizer build: its processes reserve shadow memory far past any address-space limit and
// use several times the memory of a plain build, so the memory bounds that tests hold the
// launcher to are held in plain builds only.
#ifdef ZARN_SANITIZER_EXIT
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer: a forked copy of a test that has started threads cannot start threads of its own.
#ifdef __SANITIZE_THREAD__
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// A sanitizer build runs several times slower: the guards against a hang (a program's time-out,
// ends_within) are held that many times longer.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kGuardScale = 5;
#elif defined(ZARN_SANITIZER_EXIT)
inline constexpr int kGuardScale = 2;
#else
inline constexpr int kGuardScale = 1;
#endif

}  // namespace zt
