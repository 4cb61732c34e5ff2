/* linkwire: local stream transport over Unix-domain sockets.
 *
 * A plain C interface because the library is loaded at run time and its six
 * entry points are looked up by name. Endpoints are socket files; servers and
 * connections are file descriptors of stream sockets (close-on-exec). Every
 * failure returns -1 and fills the error record with an errno-style code and
 * a message. */
#ifndef TAMBERLOW_INHOUSE_LINKWIRE_H_
#define TAMBERLOW_INHOUSE_LINKWIRE_H_

#ifdef __cplusplus
extern "C" {
#endif

struct linkwire_error {
  int code;           /* errno value; 0 when there is none */
  char message[256];  /* NUL-terminated */
};

/* accept's answer when no connection was taken (time-out, interrupted wait,
 * aborted connection, a peer of another user). */
#define LINKWIRE_NO_CONNECTION (-2)

/* A negative time-out means "wait without limit". */

/* 1 when endpoints are Unix-domain sockets. */
typedef int (*linkwire_use_unix_sockets_fn)(void);
/* Listening socket at `path` (mode 0600, peer uid checked on accept), or -1.
 * A leftover socket file whose server is gone is taken over; a live one, or
 * anything that is not a socket, makes it fail. */
typedef int (*linkwire_listen_fn)(const char* path, int backlog, struct linkwire_error* err);
/* Next connection of `srv` (`path` may be NULL), LINKWIRE_NO_CONNECTION, or -1. */
typedef int (*linkwire_accept_fn)(int srv, const char* path, double timeout, struct linkwire_error* err);
/* Connection to the server at `path`, which must belong to our own user, or -1. */
typedef int (*linkwire_connect_fn)(const char* path, double timeout, struct linkwire_error* err);
/* 1 when a socket file exists at `path`. */
typedef int (*linkwire_exists_fn)(const char* path);
/* Removes the socket file at `path`; anything else there is left alone. */
typedef void (*linkwire_cleanup_fn)(const char* path);

int linkwire_use_unix_sockets(void);
int linkwire_listen(const char* path, int backlog, struct linkwire_error* err);
int linkwire_accept(int srv, const char* path, double timeout, struct linkwire_error* err);
int linkwire_connect(const char* path, double timeout, struct linkwire_error* err);
int linkwire_exists(const char* path);
void linkwire_cleanup(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TAMBERLOW_INHOUSE_LINKWIRE_H_ */
