#pragma once
// The files the service itself reads while it runs: its log configuration,
// its plugin list files and its token file. Whoever could replace one would
// choose the service's settings, so writers of outside data (uploads) ask
// here before they place a file.
#include <string>

namespace ephgate::utils {

// Registers a path (relative ones against the working directory). Repeats
// are kept once; at most 256 paths are kept, the first ones.
void AddServiceReadFile(const std::string& path);

// Whether the entry leaf of the directory open at dirfd is one of them: the
// same directory (by identity) and name as a registered path, or, where both
// exist, the same file (a registered path that is a link names its target).
bool IsServiceReadFile(int dirfd, const std::string& leaf);

}  // namespace ephgate::utils
