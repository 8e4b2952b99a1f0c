// Internal to sockets/: the readiness watcher of the blocking transport.
//
// An idle blocking connection would otherwise cost a worker one receive wait
// per turn for as long as it stays idle, so a few thousand idle keep-alive
// connections would keep every worker of the pool busy waiting and starve
// the listener and the busy connections; a peer that stops reading a
// response does the same through the send wait. A read step that keeps
// finding nothing, or a write step the network took nothing from, hands its
// socket to this watcher instead: one thread of the blocking module waits for
// all such sockets at once and posts the step back to the socket's own
// virtual thread (a read of a connection: to the connection's thread, which
// runs the step itself) when the socket becomes readable (or writable), is
// closed by the peer or fails. A waiting connection then costs no worker time at all,
// and it is served again as soon as the network allows.
//
// Time limits. A watch may have one: when the socket is not ready within it,
// the step is posted all the same (the socket then finds nothing and decides
// how to wait next), so a socket waits for the network as long as its
// command's wait says without holding a worker meanwhile.
//
// Tickets. Watch answers a ticket, and the watcher posts the step at most
// once per ticket. Forget(ticket) ends the watch: once it returns, no post
// for the ticket can still come, so the socket's thread may end and its
// descriptor may be closed. Every watched socket is forgotten by its own
// thread before the thread ends or the descriptor closes (the close and
// release commands and the thread's destructor do it), which is what makes
// posting to the thread safe: the watcher posts only under its lock and only
// for tickets still known.
//
// One watch per descriptor at a time (the socket keeps its read or its write
// watched, never both).
//
// Staying in the set. A connection waits here for most of its requests (the
// next request comes only after the answer went out), so adding its
// descriptor to the watcher's set for every watch and taking it out at every
// forget would cost two calls a request, both on one set that every worker
// shares. An owner that watches the same descriptor again and again forgets
// with keep_in_set instead, watches next with in_set, which only re-arms
// the descriptor, and takes it out (SynUnwatch) before it closes it.
//
// Threads: Watch and Forget from the socket's own virtual thread (any thread
// in tests); the post is made on the watcher's thread, which the first watch
// starts and SynStopWatcher joins. Errors: Watch answers 0 when the
// descriptor cannot be watched or the watcher is not running (the caller
// then waits on its worker); nothing raises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zor {

class TZorThread;
enum class SynCommand : uint8_t;

// Starts the watcher's thread if it is not running yet (Watch does too).
// Any thread.
void SynStartWatcher();

// The blocking module's stop: wakes the watcher's thread and joins it. What
// is still watched is never posted; Forget still works. A later watch starts
// the thread again. Any thread but the watcher's.
void SynStopWatcher();

// Watches fd until it is readable (for_write: writable), or the peer closed,
// or it failed, or wait_ms passed (-1: no limit), then posts the shared marker
// of `command` to `thread`, once. Answers the ticket, 0 when the descriptor
// could not be watched (a descriptor watched already is refused unless
// in_set says that it stays in the set from the owner's earlier watch).
// With to_provider the post is the shared socket message of the read being
// ready (SynEvent::kReadReady) instead, for a thread that hands such messages
// to its socket's DoMessage (a connection's thread): the watch must then be
// forgotten before that thread can end, as for the own thread (see
// TZorSocketBaseSyn::Close).
uint64_t SynWatch(int fd, TZorThread* thread, SynCommand command, bool for_write, int wait_ms = -1,
                  bool in_set = false, bool to_provider = false);

// Ends the watch of a ticket (0 is ignored). Answers true when the command
// had not been posted for it (and now never will be). After it returns the
// watcher no longer touches the thread; it no longer touches the descriptor
// either, unless keep_in_set leaves it in the set (a report for it then
// finds no watch and is dropped).
bool SynForget(uint64_t ticket, bool keep_in_set = false);

// Takes a descriptor left in the set out of it; before it closes. Any thread.
void SynUnwatch(int fd);

// Tickets being watched now, in all and those that post to `thread` (for
// tests and diagnostics; the second looks at every slot). Any thread.
size_t SynWatchedSockets();
size_t SynWatchesFor(const TZorThread* thread);

}  // namespace zor
