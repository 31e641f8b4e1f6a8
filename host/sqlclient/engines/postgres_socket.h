// The one socket call the PostgreSQL engine makes itself, beside libpq: one
// source per platform (postgres_socket_posix.cpp, postgres_socket_windows.cpp).
#pragma once

namespace dbcl {

// Shuts down both directions of the socket libpq answers from PQsocket, so
// that a call of libpq blocked on it ends with a lost connection. The socket
// stays open (libpq closes it).
void ShutDownSocket(int socket);

}  // namespace dbcl
