// The files a target is made of, built in memory (or named for copying) and
// then written into the output folder in one pass, in the order given.
#pragma once

#include "os/error.h"
#include "os/folder_writer.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace ze::exporter {

inline constexpr mode_t textFileMode = 0644;
inline constexpr mode_t programFileMode = 0755;

struct OutputFile {
  std::string Folder;    // a folder of the output's own (ze-auth), or empty
  std::string Name;      // a plain file name
  std::string Text;      // the content, unless CopyFrom names a file
  std::string CopyFrom;  // an absolute path to copy, streamed
  mode_t Mode = textFileMode;
};

inline OutputFile textFile(std::string folder, std::string name, std::string text) {
  OutputFile file;
  file.Folder = std::move(folder);
  file.Name = std::move(name);
  file.Text = std::move(text);
  return file;
}

inline OutputFile copiedFile(std::string folder, std::string name, std::string from, mode_t mode) {
  OutputFile file;
  file.Folder = std::move(folder);
  file.Name = std::move(name);
  file.CopyFrom = std::move(from);
  file.Mode = mode;
  return file;
}

// Writes `files` into the folder `dir`; nothing inside it is followed when
// it is a link (os::FolderWriter). Gives the paths written.
Result<std::vector<std::string>> writeOutput(const os::FolderWriter& dir, const std::vector<OutputFile>& files);

}  // namespace ze::exporter
