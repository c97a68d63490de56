#pragma once

namespace talvo::platform {

// A program started without standard input, output or error would hand
// those descriptor numbers to the next files it opens, and its output would
// then land in them (a key file, a log). Points every closed one of the
// three at /dev/null, so that output without a reader goes nowhere. Call it
// first thing in main, before any thread or file exists.
void keepStandardHandles();

}  // namespace talvo::platform
