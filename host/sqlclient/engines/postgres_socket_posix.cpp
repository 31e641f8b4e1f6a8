// postgres_socket.h on POSIX systems.
#include <sys/socket.h>

#include "postgres_socket.h"

namespace dbcl {

void ShutDownSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
}

}  // namespace dbcl
