#pragma once

#include "CommonLookAndFeel.h"

namespace Orrery {
namespace Corvalent {

// The corvalent's look and feel: the common one, unchanged.
class CorvalentLookAndFeel : public Orrery::Common::CommonLookAndFeel {};

}  // namespace Corvalent
}  // namespace Orrery
