// The walk over the Table folder: what each system's file supplies to the portable scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace qid {

struct ScanEntry {
    enum class Kind { folder, file, other };  // other: links, junctions, devices and the like
    std::string name;                         // UTF-8
    Kind kind = Kind::other;
};

// The entries of a folder ("." and ".." left out), judged without following links, in no
// particular order. The error names the folder.
base::Result<std::vector<ScanEntry>> listScanFolder(const std::string& dir);

struct HashedFile {
    int64_t size = 0;
    base::crypto::Sha1Digest sha1{};
};

// Reads the file once from start to end through SHA-1. An open failure is the system's error
// naming the file; a read failure is `qid_file_err` with the file's path.
base::Result<HashedFile> hashScanFile(const std::string& path);

// The full local path of a file of the manifest: the root joined with its relative path, whose
// "/" become the system's separator.
std::string localTableFile(std::string_view root, std::string_view rel);

// The size of the pieces files are read in.
inline constexpr size_t kHashPiece = 256 * 1024;

}  // namespace qid
