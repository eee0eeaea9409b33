// The edition's own rules about which catalog ids it offers.
#pragma once

#include <string_view>

namespace catalog::flavour {

// False for the sibling products this edition does not offer.
bool admits_id(std::string_view id);

}  // namespace catalog::flavour
