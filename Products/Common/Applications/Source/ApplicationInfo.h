#pragma once

namespace Orrery {
namespace Common {

// The application's name and version, as the build gives them to every part.
namespace ApplicationInfo {
constexpr const char* name = "corvalent Updater 1.0.6";
constexpr const char* version = "1.0.6";
}  // namespace ApplicationInfo

}  // namespace Common
}  // namespace Orrery
