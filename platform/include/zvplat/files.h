// Folder listings and real paths.
#pragma once

#include <functional>
#include <string>

namespace zvplat {

// Calls each(name, isFolder) for the entries of dir in the order the system
// lists them ("." and ".." left out; a link counts as what it points to) until
// each returns false. False when dir cannot be opened.
bool listFolder(const std::string& dir, const std::function<bool(const char* name, bool isFolder)>& each);

// The absolute path of path with every link, "." and ".." resolved. Parts
// that do not exist yet follow the real path of the deepest folder that does
// (a link among them is followed to where it points). "" for an empty path or
// a loop of links.
std::string realPathOf(const std::string& path);

}  // namespace zvplat
