// The console streams (standard output and standard error) written without waiting for their
// reader. A pipe nobody reads, a terminal stopped with Ctrl+S or a console held in selection
// must never hold up the log writer or the program's stop: what such a stream cannot take now
// is dropped, whole, for the console only.
//
// A piece (a line) that a stream took only in part keeps its rest, and the rest goes out before
// anything else on that stream, so the console never shows two pieces run into each other (nor
// an escape sequence cut short). A file on disk takes everything, as before.
#pragma once

#include <cstddef>

namespace zkplat::console {

enum class Stream { kOut, kErr };

// Hands one piece to the stream, waiting at most waitMs (0: not at all) for a reader to make
// room. True when the stream took it (or took its start and keeps the rest to go first); false
// when it was dropped because the stream takes nothing now. A stream that is closed or broken
// swallows everything (true): without a console there is nobody to tell.
bool Write(Stream stream, const char* data, size_t size, int waitMs);

// Waits at most timeoutMs until the rest the stream keeps has gone out; true when nothing is
// left to go.
bool Flush(Stream stream, int timeoutMs);

}  // namespace zkplat::console
