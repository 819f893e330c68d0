/*
 * Writes the files in order, opening a folder's writer when its name first comes up and reusing it
 * for later files. The first failure ends the run, and nothing here removes what was written
 * before it.
 */
#include "export/output_files.h"

#include "os/folder_writer.h"

#include <map>

namespace ze::exporter {

Result<std::vector<std::string>> writeOutput(const os::FolderWriter& top, const std::vector<OutputFile>& files) {
  std::map<std::string, os::FolderWriter> folders;
  std::vector<std::string> written;
  for (const OutputFile& file : files) {
    const os::FolderWriter* into = &top;
    if (!file.Folder.empty()) {
      auto found = folders.find(file.Folder);
      if (found == folders.end()) {
        ZE_TRY_ASSIGN(os::FolderWriter folder, top.subfolder(file.Folder));
        found = folders.emplace(file.Folder, std::move(folder)).first;
      }
      into = &found->second;
    }
    // CopyFrom alone decides: with both it and Text empty, an empty file is written.
    if (file.CopyFrom.empty()) {
      ZE_TRY(into->writeFile(file.Name, file.Text, file.Mode));
    } else {
      ZE_TRY(into->copyFile(file.Name, file.CopyFrom, file.Mode));
    }
    written.push_back(fmt::format("{}/{}", into->path(), file.Name));
  }
  return written;
}

}  // namespace ze::exporter
