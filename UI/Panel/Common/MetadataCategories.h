// The fixed lists of metadata categories that stored sounds and settings are
// filed under, one numbered table per kind of data, shared by the maker's
// products. Built once, read-only afterwards, so any thread may read them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Orrery::CommonPanel {

class MetadataCategories {
public:
  struct TypeCategories {
    // Category names in table order: main categories, then sub-categories.
    std::vector<const char*> categoryNames;
    // The sub-categories under a main category, in order.
    std::map<std::string, std::vector<const char*>> subCategories;
  };

  // Builds tables 0 and 2 to 11.
  MetadataCategories();

  // The table of that number, or null when there is none.
  const TypeCategories* GetCategories(int tableNumber) const;

protected:
  std::map<int, TypeCategories> tables;
};

}  // namespace Orrery::CommonPanel
