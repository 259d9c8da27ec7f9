/* velmard client library for database processes written in C.
 *
 * Connect to the collector, register each metric name once, then record values; recording
 * never blocks and never makes a system call (a full queue drops the value and the collector
 * reports the overflow). A handle is not synchronised: use it from one thread at a time.
 *
 *   char err[256];
 *   velmard_client* c = velmard_client_connect("@metrics-collector", 10000, err, sizeof err);
 *   if (err[0] != '\0') log("metrics not connected yet: %s", err);   // c is usable anyway
 *   velmard_metric_id id;
 *   velmard_client_register(c, "db.commits", &id);
 *   velmard_client_wait_registered(c, 10000);   // optional: see below
 *   velmard_client_counter(c, id, 1);
 *   velmard_client_flush(c);
 *   velmard_client_close(c);
 *
 * Registration has no acknowledgement. A record that reaches the collector before its name
 * waits in the queue until the collector has handled every name sent before the record; only
 * a record whose name was never sent is dropped and counted as discarded.
 * velmard_client_wait_registered returns once the collector has read everything sent on the
 * socket (the socket's send queue is empty). Register names at start-up, ahead of their
 * first records. Ids ignore the last byte of names of 17 bytes or more, so two such names
 * that differ only there share an id: the second one is refused (VELMARD_ERROR, and
 * velmard_client_last_error names both).
 *
 * Start-up order does not matter. A handle made while no collector listens (or while the
 * collector refuses it a queue, for want of space or permission in /dev/shm) starts
 * disconnected: connect returns it with the reason in `error`, recording drops and counts
 * every value, and velmard_client_maintain/velmard_client_flush connect it as soon as the
 * collector takes it. Every socket operation is bounded by `timeout_ms`: connecting to a
 * collector whose backlog is full, the handshake, each registration. A registration that the
 * socket does not take whole in that time ends the connection (it is then made again like
 * after a lost collector), so the stream never goes out of step.
 *
 * A collector that goes away (restarted, upgraded, killed) costs no waiting either. The
 * handle notices it in velmard_client_flush and velmard_client_maintain (one poll of the
 * socket with time-out 0; the recording calls make no system call). While disconnected every
 * value is dropped at once and counted, and the recording call returns VELMARD_DISCONNECTED;
 * nothing is queued. Values the collector had not read from its queue when it went are
 * counted as dropped too. The same two calls reconnect without waiting, 100 ms after the
 * loss and then with the delay doubling up to 10 s: a new queue is mapped, every registered
 * name is announced again, and the ids stay valid. A process that records rarely calls
 * velmard_client_maintain from a timer (every second, say) so that it reconnects meanwhile.
 */
#ifndef VELMARD_CLIENT_H
#define VELMARD_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmard_client velmard_client;
typedef uint64_t velmard_metric_id;

/* Results of the functions returning int. */
enum {
  VELMARD_OK = 0,       /* done */
  VELMARD_DROPPED = 1,  /* the queue was full: the value was dropped */
  VELMARD_DISCONNECTED = 2, /* no collector: the value was dropped (and counted) */
  VELMARD_ERROR = -1    /* failed; velmard_client_last_error tells why */
};

/* Makes a handle for the collector at `address` ("@name" for an abstract socket, otherwise a
 * socket file path), connects it and maps the queue the collector creates. `timeout_ms`
 * bounds every socket operation of the handle. When `error` is not NULL it receives a
 * NUL-terminated message of at most `error_len` bytes: empty when connected, otherwise why
 * not (the handle is returned disconnected and connects later, see above). Returns NULL
 * only when no handle could be made (no address, out of memory), with the reason in `error`. */
velmard_client* velmard_client_connect(const char* address, uint32_t timeout_ms, char* error, size_t error_len);

/* The id the collector and every client derive from a name of `length` bytes. */
velmard_metric_id velmard_metric_id_from_name(const char* name, size_t length);

/* Announces the NUL-terminated `name` and stores its id in `*id`. The name is announced
 * again after every reconnection; while disconnected it is kept for the next connection. */
int velmard_client_register(velmard_client* client, const char* name, velmard_metric_id* id);

/* Waits until the collector has read all registrations sent so far: VELMARD_OK, VELMARD_ERROR
 * when `timeout_ms` passed first, or at once VELMARD_DISCONNECTED while disconnected (the
 * names are announced when the connection is made). */
int velmard_client_wait_registered(velmard_client* client, uint32_t timeout_ms);

/* Record one value: VELMARD_OK, VELMARD_DROPPED or VELMARD_DISCONNECTED. */
int velmard_client_counter(velmard_client* client, velmard_metric_id id, uint64_t add);
int velmard_client_gauge(velmard_client* client, velmard_metric_id id, uint64_t value);
int velmard_client_gauge_add(velmard_client* client, velmard_metric_id id, uint64_t add);
int velmard_client_gauge_sub(velmard_client* client, velmard_metric_id id, uint64_t sub);
int velmard_client_timing(velmard_client* client, velmard_metric_id id, uint64_t nanos);

/* Makes every value recorded so far visible to the collector, then does what
 * velmard_client_maintain does: VELMARD_OK when connected, otherwise VELMARD_DISCONNECTED. */
int velmard_client_flush(velmard_client* client);

/* Notices a lost collector and moves a reconnection on, never waiting: VELMARD_OK when
 * connected, otherwise VELMARD_DISCONNECTED. */
int velmard_client_maintain(velmard_client* client);

/* Values dropped because no collector was there to take them, since the handle was made. */
uint64_t velmard_client_dropped(const velmard_client* client);

/* Attempts to connect that failed (no collector, refused, timed out), the first one included,
 * since the handle was made; velmard_client_last_error tells why the last one failed once
 * velmard_client_flush or velmard_client_maintain has returned VELMARD_DISCONNECTED. */
uint64_t velmard_client_failed_attempts(const velmard_client* client);

/* The message of the last failed call on `client` (empty if none); valid until the next call. */
const char* velmard_client_last_error(const velmard_client* client);

/* Flushes, unmaps the queue, closes the connection and frees the handle. NULL is ignored. */
void velmard_client_close(velmard_client* client);

#ifdef __cplusplus
}
#endif

#endif /* VELMARD_CLIENT_H */
