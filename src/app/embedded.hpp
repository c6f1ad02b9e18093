#pragma once
// Files built into the program: the page, the program icon, the shields.
#include <optional>
#include <string_view>

namespace app {

// The file at a path relative to the web folder, such as "shields/green.ico".
std::optional<std::string_view> Embedded(std::string_view name);

}  // namespace app
