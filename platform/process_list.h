#pragma once

// The machine's processes: a process snapshot and process queries on
// Windows, /proc here.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace talvo::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The executable's file name: the base name of /proc/<pid>/exe where it
  // can be read (another user's process hides it), else the kernel's short
  // command name. Case is kept.
  std::string name;
  // Further names the process goes by, case kept: the base name of its
  // first command-line argument when that differs from name, and, for a
  // program run through a Windows compatibility layer, its Windows
  // executable's file name ("C:\Games\Kart\Game.exe" lists "Game.exe").
  // A Windows path is split at backslashes as well as slashes.
  std::vector<std::string> aliases;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process that can be seen now; ones that end while being read, and
  // ones that have exited but are not yet reaped by their parent, are left
  // out. An error only when the list itself cannot be read.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // The full path of a process's executable, NotFound once it has ended.
  // For a program run through a Windows compatibility layer, the Windows
  // program it runs as a path here, never the layer's loader; NotFound when
  // that cannot be told.
  virtual Result<std::string> executablePath(pid_t pid) = 0;
};

// The real one, over /proc.
ProcessList& systemProcessList();

// The same reader over another folder laid out as /proc (numeric folders
// holding exe, cmdline, comm and stat), for tests of the reader itself.
std::unique_ptr<ProcessList> procfsProcessList(std::string root);

}  // namespace talvo::platform
