// Connections carried over uTP: the send function of a connection whose
// bytes go to a uTP socket, direct uTP connections that arrive outside an
// ICE path, and dropping every reference to a socket the library destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

struct velk_core;
struct velk_connection;
struct velk_utp_socket;

// write_to_utp: to the connection's upgraded socket, else to its transport
// handle. The count taken (short: output blocked), or -1 when the socket is
// gone or dead, after which the connection has no send function and the
// liveness sweep closes it.
int velk_write_to_utp(velk_connection* conn, const uint8_t* bytes, size_t length);

// velk_utp_accept: a uTP connection that arrived outside an ICE path becomes
// an incoming connection in the pool (or is refused when the pool is full).
void velk_utp_accept(velk_core* core, velk_utp_socket* socket);

// velk_utp_forget_socket, for the connections: the socket the library
// destroyed is cleared wherever a connection holds it.
void velk_utp_forget_in_connections(velk_core* core, velk_utp_socket* socket);

// Points the core's uTP pool at the connection pool: direct accepts, and the
// forgetting of destroyed sockets by connections and upgrade sessions.
void velk_utp_attach_connections(velk_core* core);
