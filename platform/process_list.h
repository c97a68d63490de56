#pragma once

// The machine's processes: a process snapshot and process queries on
// Windows, /proc here.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace talvo::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The executable's file name as the system reports it (comm may be cut
  // short; this is the full base name of the executable where readable).
  std::string name;
  // Further names the process goes by: a program run through a Windows
  // compatibility layer shows its Windows executable in its command line,
  // and that file name is listed here ("Game.exe").
  std::vector<std::string> aliases;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process that can be seen now; ones that end while being read are
  // left out.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // The full path of a process's executable, NotFound once it has ended.
  virtual Result<std::string> executablePath(pid_t pid) = 0;
};

ProcessList& systemProcessList();

}  // namespace talvo::platform
