// Running a program under ptrace (strace).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zt {

// `env` for a program that runs under ptrace: a sanitizer build's leak check cannot run there,
// so it is left off (the inherited LSAN_OPTIONS kept otherwise).
inline std::map<std::string, std::optional<std::string>> under_ptrace(
    std::map<std::string, std::optional<std::string>> env) {
  const char* inherited = std::getenv("LSAN_OPTIONS");
  env["LSAN_OPTIONS"] = (inherited && *inherited ? std::string(inherited) + ":" : std::string()) + "detect_leaks=0";
  return env;
}

}  // namespace zt
