// Internal to sockets/: listeners that ran out of descriptors.
//
// When accept fails because the process (or the system) has no descriptor or
// buffer left, the connection stays queued in the kernel, and the listener
// stays readable: asking again at once would spin, and waiting for the next
// readiness report would leave the queued connection waiting until another
// one arrives. A listener in that state therefore stops asking and pauses
// here. It is resumed, once, when a socket of this layer closes its
// descriptor (the usual way one becomes free), and in any case after
// AcceptRetryWait, for descriptors freed elsewhere (files, another process
// for ENFILE). A resumed listener accepts again; still at the limit, it
// pauses again, so the limit costs one failed accept per close or per wait,
// never a busy loop, and no connection is refused for it.
//
// The resume call runs on whichever thread freed the descriptor (or on the
// module's retry thread), under this module's lock: it must only post work
// to the listener's own thread (a readiness report, a command marker), take
// no lock that is held around DescriptorFreed or CancelAcceptPause, and never
// call back into this module.
//
// Threads: every function, any thread. Errors: nothing raises; without a
// retry thread (it could not start) paused listeners wait for a close.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor {

// How long a paused listener waits, at most, before it tries again (ms).
inline std::atomic<int> AcceptRetryWait{500};

// Whether an accept failed (errno) for want of descriptors or buffers: the
// connection stays queued until there is room again.
bool AcceptOutOfResources(int err);

// A count that moves each time a socket descriptor closes. Read it before the
// accept that may fail, and hand it to PauseAccept: a close in between then
// resumes the listener at once.
uint64_t DescriptorGeneration();

// Starts the retry thread if it is not running yet; a listener calls it when
// it starts listening, since a thread may not be startable at the limit
// itself (PauseAccept starts it too, when it must).
void StartAcceptRetry();
// Joins the retry thread (the message window module calls it when it stops,
// sockets/message_windows.h); listeners paused then wait for a close or the
// next StartAcceptRetry. Any thread but a resume.
void StopAcceptRetry();

using AcceptResume = void (*)(void* listener);

// Pauses `listener` until a descriptor closes or AcceptRetryWait has passed,
// then calls resume(listener) once. A listener is paused at most once; a
// second pause before the resume only keeps the first. When a descriptor
// closed since `generation` was read, resume runs at once, on the caller's
// thread.
void PauseAccept(void* listener, AcceptResume resume, uint64_t generation);

// Forgets a paused listener. Once it returns, its resume is not running and
// never runs. Cheap when nothing is paused.
void CancelAcceptPause(void* listener);

// A socket of this layer closed a descriptor: resumes every paused listener.
// Cheap when nothing is paused.
void DescriptorFreed();

// Listeners paused now (for tests).
int PausedListeners();

}  // namespace zor
