// What the program is built with, as --version shows it.
#pragma once

#include <string>

namespace wsd::net {

// The lines after the first of --version: the libraries' versions, the protocols, the features.
std::string build_description();

} // namespace wsd::net
