// The one exception type of the program: a fatal stop with its message.
// The command line prints it and exits with status 101; the command runtime fails only that call.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class FatalStop : public std::runtime_error {
 public:
  explicit FatalStop(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace base
