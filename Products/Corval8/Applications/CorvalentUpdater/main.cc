// The corvalent Updater program: JUCE's entry creates the application.
#include "UpdaterApplication.h"

START_JUCE_APPLICATION(Orrery::Corvalent::UpdaterApplication)
