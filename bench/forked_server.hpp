#pragma once
// A loopback server in a child process of the bench, so that its work is not counted as the
// client's: the child starts the server, sends its port up a pipe, and serves until the parent
// closes the pipe's other end (or ends the child).

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

struct ForkedServer {
  pid_t child = -1;
  int stop = -1;  // closing it lets the child end
  std::uint16_t port = 0;
};

// `start(ready)` runs in the child: it starts the server and, with it still up, calls
// `ready(port)`, which returns when the parent closes `stop`.
template <typename Start>
ForkedServer fork_server(Start start) {
  int to_parent[2];
  int from_parent[2];
  if (pipe(to_parent) != 0 || pipe(from_parent) != 0) std::exit(1);
  ForkedServer server;
  server.child = fork();
  if (server.child == 0) {
    close(to_parent[0]);
    close(from_parent[1]);
    start([&](std::uint16_t served) {
      if (write(to_parent[1], &served, sizeof served) != sizeof served) _exit(1);
      char byte;
      while (read(from_parent[0], &byte, 1) > 0) {
      }
    });
    _exit(0);
  }
  close(to_parent[1]);
  close(from_parent[0]);
  server.stop = from_parent[1];
  if (read(to_parent[0], &server.port, sizeof server.port) != sizeof server.port) std::exit(1);
  close(to_parent[0]);
  return server;
}
