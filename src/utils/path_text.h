#pragma once
// Path texts: directory, name and extension of a path, without file access.
//
// PathBase and ExtractFilePath accept both "/" and "\" as separators; the
// extension rule looks at "/" only.
#include <string>
#include <string_view>

namespace ephgate::utils {

// The last element: trailing "/" and "\" dropped, then everything after the
// last "/" or "\". The empty path gives "."; a path of separators only gives "/".
std::string PathBase(std::string_view path);
// PathBase of the path.
std::string ExtractFileName(std::string_view path);
// Backslashes turned into slashes, then everything before the last "/",
// cleaned (CleanPath); "." without a "/", "/" for a file in the root.
std::string ExtractFilePath(std::string_view path);
// The extension: the text from the last "." after the last "/", the "."
// included; empty when there is none.
std::string PathExt(std::string_view path);
// The path without its extension.
std::string DeleteFileNameExt(std::string_view path);
// PathBase of the path without its extension (".profile" gives "").
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);

// The shortest lexically equal path: repeated "/" collapsed, "." elements
// dropped, ".." elements resolved against the element before them (and
// dropped at the root), no trailing "/" except for the root itself; "." when
// nothing is left.
std::string CleanPath(std::string_view path);

}  // namespace ephgate::utils
