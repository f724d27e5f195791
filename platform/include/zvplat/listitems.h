// The items of a list-valued setting ("a b,c"): split at any of the
// separators, empty items skipped.
#pragma once

#include <string_view>
#include <vector>

namespace zvplat {

inline std::vector<std::string_view> listItems(std::string_view list, std::string_view separators = " \t,") {
  std::vector<std::string_view> items;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(separators, i);
    if (j == std::string_view::npos) j = list.size();
    if (j > i) items.push_back(list.substr(i, j - i));
    i = j + 1;
  }
  return items;
}

}  // namespace zvplat
