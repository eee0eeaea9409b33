/*
 * Refuses catalog ids found in a fixed list, compared byte for byte; every other id is admitted.
 */
#include "catalog/flavour.hpp"

#include <array>

namespace catalog::flavour {

namespace {
constexpr std::array<std::string_view, 6> kRefusedIds = {"orvane", "folian", "lms", "sekwa", "belvan", "wenlow"};
}

bool admits_id(std::string_view id) {
  for (auto refused : kRefusedIds) {
    if (id == refused) return false;
  }
  return true;
}

}  // namespace catalog::flavour
