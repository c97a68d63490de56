#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"

namespace talvo::app::testing {

using platform::testing::TempDir;

}  // namespace talvo::app::testing
