#pragma once

#include <string>

namespace RpiBoot {

// Whether writing `relativePath` below the folder `root` goes through no
// symbolic link: each of its components that exists is looked at without
// following links (one that does not exist yet cannot be a link, nor can
// anything below it). False for a link, for a component that cannot be looked
// at and for a ".." component, with `problem` saying which and why.
bool IsLinkFreePath(const std::string& root, const std::string& relativePath, std::string& problem);

}  // namespace RpiBoot
