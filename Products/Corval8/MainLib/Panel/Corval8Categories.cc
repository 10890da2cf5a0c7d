/*
 * Defines the single instance; its constructor adds tables 12, 13 and 14 after the base
 * constructor has built the shared ones.
 */
#include "Products/Corval8/MainLib/Panel/Corval8Categories.h"

namespace Orrery::Corval8Panel {

const Corval8Categories Corval8Categories::sInstance;

Corval8Categories::Corval8Categories() {
  tables[12].categoryNames = {"Tempo", "Time"};
  tables[14].categoryNames = {"Simple", "Complex"};
  tables[13].categoryNames = {"Acoustic", "Complex", "Drums", "Electric", "Percussion", "SFX", "Synth"};
}

}  // namespace Orrery::Corval8Panel
