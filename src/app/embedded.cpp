/*
 * Looks up a built-in file by exact name with a linear scan of the table from embeddedTable; an
 * unknown name gives nullopt.
 */
#include "app/embedded.hpp"

#include <cstddef>
#include <utility>

namespace app {

const std::pair<std::string_view, std::string_view>* embeddedTable(size_t& n);

std::optional<std::string_view> Embedded(std::string_view name) {
  size_t n = 0;
  const auto* t = embeddedTable(n);
  for (size_t i = 0; i < n; i++)
    if (t[i].first == name) return t[i].second;
  return std::nullopt;
}

}  // namespace app
