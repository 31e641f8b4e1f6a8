// postgres_socket.h on Windows: PQsocket gives the Winsock SOCKET as an int.
#include <winsock2.h>

#include "postgres_socket.h"

namespace dbcl {

void ShutDownSocket(int socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace dbcl
