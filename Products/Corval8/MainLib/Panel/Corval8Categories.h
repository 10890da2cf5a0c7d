// The corvalent's metadata category tables: the shared ones and the tables of
// its own kinds of data (wave sequences, sample and gate lanes).
#pragma once

#include "UI/Panel/Common/MetadataCategories.h"

namespace Orrery::Corval8Panel {

class Corval8Categories : public CommonPanel::MetadataCategories {
public:
  // Builds the shared tables, then tables 12, 14 and 13.
  Corval8Categories();

  // The one instance, built during static initialisation.
  static const Corval8Categories sInstance;
};

}  // namespace Orrery::Corval8Panel
