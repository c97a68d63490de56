#include "platform/atomic_file.h"

namespace talvo::platform {

Error writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                          mode_t mode, FileSystem& fs) {
  // A rename would replace a link or a device node with a regular file.
  if (auto info = fs.stat(target); info && info->kind != FileInfo::Kind::Regular) {
    return Error::make(Errc::Invalid, target.string() + " is not a regular file");
  } else if (!info && info.error().code != Errc::NotFound) {
    return info.error();
  }
  auto temp = fs.createTemp(target, mode);
  if (!temp) return temp.error();
  Error err = temp->file->write(content);
  if (!err) err = temp->file->sync();
  // Closed in any case; its error counts only when all else went well.
  Error closed = temp->file->close();
  if (!err) err = closed;
  if (!err) err = fs.rename(temp->path, target);
  if (err) {
    fs.remove(temp->path);
    return err;
  }
  // The rename itself reaches the disk with the folder; the file is in
  // place already, so a failure here is not the caller's to handle.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  fs.syncFolder(folder);
  return {};
}

}  // namespace talvo::platform
