// Finding the Table folder: the registry places of the CAD application and the path rules that
// both systems share. Each system's file reads a place and says where a Windows path lies.
#pragma once

#include <string>
#include <string_view>

namespace qid {

// One registry place as read: "ROOT\key", and its TablePath and ProgramPath (expanded, trimmed;
// empty when the key or the value is missing or not a string).
struct TablePlace {
    std::string where;
    std::string table;
    std::string program;
};

enum class Hive { user, machine };

// Reads TablePath and ProgramPath of `key` under the hive, in the 32-bit view.
TablePlace readTablePlace(Hive hive, std::string_view key);

// The local path of a cleaned absolute Windows path: itself on Windows; on Linux the place it
// stands for in the Wine prefix.
std::string localTablePath(std::string_view windowsPath);

// An absolute Windows path: a drive letter, colon and separator, or a UNC name ("\\server\share").
bool isAbsWindowsPath(std::string_view p);

// The shortest equivalent of a Windows path: "/" becomes "\", repeated separators collapse, "."
// parts go, ".." removes the part before it (never the volume), no trailing separator but the
// root's. An empty path is ".".
std::string cleanWindowsPath(std::string_view p);

}  // namespace qid
