// Internal to sockets/: the lingering close of a connection that is refused.
//
// A connection closed while its peer is still sending (a client that sent
// more behind a request the server refused) would be reset by the kernel as
// soon as further bytes arrive, and the reset can take the answer with it
// before the peer has read it. Closed the lingering way instead, the
// connection first sends what its socket still held, then stops writing
// (shutdown of the sending side), then reads and drops what the peer still
// sends, until the peer closes, 64 KiB were dropped or a second has passed,
// and only then closes: the peer reads the answer and its end of the stream.
//
// One thread of the process serves all lingering connections at once from an
// epoll set of its own; a lingering connection holds no thread of the
// server, at most 64 KiB of unsent answer, and its descriptor for at most a
// second. The thread is started by the first lingering close and joined by
// StopLingeringCloses, which the message window module calls when it stops
// (sockets/message_windows.h); the next lingering close starts it again.
//
// Threads: any thread. Errors: nothing raises; a descriptor the lingerer
// cannot take is closed at once.
#pragma once

#include <cstddef>
#include <string>

#include "zor/platform/fd.h"

namespace zor {

// The most a lingering connection drops or keeps of an unsent answer, and how
// long it lingers.
inline constexpr size_t kLingerMaxBytes = 64 * 1024;
inline constexpr int kLingerMilliseconds = 1000;
// Connections lingering at once; past it a connection is closed at once, so
// that refused connections cannot hold descriptors without bound.
inline constexpr size_t kMaxLingering = 1024;

// Takes over fd, a connected stream socket, with the bytes its socket had not
// handed to the network yet (beyond kLingerMaxBytes they are dropped), and
// closes it the lingering way (at once while kMaxLingering linger).
void LingeringClose(UniqueFd fd, std::string unsent);

// Connections lingering now (for tests and diagnostics). Any thread.
size_t LingeringConnections();

// Closes every lingering connection at once and joins the lingerer's thread.
// Any thread but the lingerer's; a close handed over meanwhile is closed at
// once.
void StopLingeringCloses();

}  // namespace zor
