// Plain POSIX peers on 127.0.0.1 for the socket tests, and bounded waits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zor/platform/fd.h"
#include "zor/platform/message_loop.h"

namespace zor::test {

// A blocking client connected to 127.0.0.1:port; reads and writes time out
// after 5 s so a failing test cannot hang.
UniqueFd ConnectPeer(uint16_t port);
// A blocking TCP socket listening on 127.0.0.1 (port 0: any free port).
UniqueFd ListenPeer(uint16_t& port);
// A blocking UDP socket bound to 127.0.0.1 on a free port.
UniqueFd UdpPeer(uint16_t& port);
// Writes all of data (false on failure).
bool SendAll(int fd, const std::string& data);
// Reads until n bytes came, the peer closed or a read timed out.
std::string ReadUpTo(int fd, size_t n);
// What the peer can read within ms milliseconds, up to want bytes, without
// waiting for more once something came and nothing further is there.
std::string ReadWithin(int fd, int ms, size_t want);
// Turns a port text into a number (0 when it is none).
uint16_t PortOf(const std::string& text);
// Runs the loop until done() holds or timeout_ms passed; answers done().
bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done, uint32_t timeout_ms = 5000);
// Runs the loop for about ms (lets surplus events show).
void PumpFor(MessageLoop& loop, uint32_t ms);

}  // namespace zor::test
