/* The C interface compiles as C11 and behaves without a collector: connecting where nobody
 * listens gives a disconnected handle and a message, recording drops and counts, a colliding
 * name is refused naming both, every call accepts a NULL handle, ids match the shared
 * derivation. */

#include <stdio.h>
#include <string.h>

#include <velmard_client.h>

/* Runs one fixed sequence of checks against the client library, where a failed check prints its
   label and is counted while the run goes on. The first handle carries state from call to call, so
   its order matters: a name kept early makes a later one collide, and the drop count sums the
   values tried before it. Later handles cover the short buffer and the missing address, and the
   last calls need no handle. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char error[256];
  /* Filled with non-zero bytes so that the text checked below must come from the call itself. */
  memset(error, 'x', sizeof error);
  velmard_client* client = velmard_client_connect("@velmard-c-test-nobody-listens-here", 1000, error, sizeof error);
  check(client != NULL, "a handle is made while nobody listens");
  /* Equality with the start of the buffer demands that the message begins with this text, not
     merely contains it. */
  check(strstr(error, "Unable to connect to the collector") == error, "the message says why");
  check(strstr(error, "ECONNREFUSED") != NULL, "the message carries the system error");
  check(velmard_client_failed_attempts(client) == 1, "the failed attempt is counted");

  velmard_metric_id first = 0, second = 0;
  check(velmard_client_register(client, "db.queries.reads1", &first) == VELMARD_OK, "a name is kept while disconnected");
  check(velmard_client_register(client, "db.queries.reads1", &first) == VELMARD_OK, "the same name again is fine");
  check(velmard_client_register(client, "db.queries.reads2", &second) == VELMARD_ERROR, "a colliding name is refused");
  /* Still the 0 set at its declaration. */
  check(second == 0, "a refused name gets no id");
  check(strstr(velmard_client_last_error(client), "\"db.queries.reads2\"") != NULL &&
            strstr(velmard_client_last_error(client), "\"db.queries.reads1\"") != NULL,
        "the refusal names both");
  check(velmard_client_counter(client, first, 1) == VELMARD_DISCONNECTED, "a value while disconnected is dropped");
  check(velmard_client_gauge(client, first, 1) == VELMARD_DISCONNECTED, "every kind is dropped");
  /* One counter plus one gauge makes 2; the refused registration adds nothing. */
  check(velmard_client_dropped(client) == 2, "and counted");
  check(velmard_client_wait_registered(client, 60000) == VELMARD_DISCONNECTED, "nothing to wait for meanwhile");
  check(velmard_client_maintain(client) == VELMARD_DISCONNECTED, "upkeep does not wait for a collector");
  /* The collision text read earlier has been replaced by now, so that check must stay ahead of
     these calls. */
  check(strstr(velmard_client_last_error(client), "ECONNREFUSED") != NULL, "and the last error tells why");
  velmard_client_close(client);

  char tiny[8];
  client = velmard_client_connect("@velmard-c-test-nobody-listens-here", 1000, tiny, sizeof tiny);
  /* With 8 bytes, 7 characters and the terminator fit. */
  check(client != NULL && strlen(tiny) == sizeof tiny - 1, "a short buffer gets a terminated prefix");
  velmard_client_close(client);
  client = velmard_client_connect(NULL, 1000, error, sizeof error);
  check(client == NULL && strcmp(error, "No address given") == 0, "no address, no handle");

  /* The length is passed apart from the text and leaves out the terminator. The literal pins the
     derivation, so changing it fails here. */
  check(velmard_metric_id_from_name("abc", 3) == 0xb4808df22d44ffcfULL, "id of abc");
  check(velmard_metric_id_from_name("", 0) == 0x42bc986dc5eec4d3ULL, "id of the empty name");

  velmard_metric_id id = 0;
  check(velmard_client_register(NULL, "a", &id) == VELMARD_ERROR, "register on NULL");
  check(velmard_client_counter(NULL, id, 1) == VELMARD_ERROR, "counter on NULL");
  check(velmard_client_timing(NULL, id, 1) == VELMARD_ERROR, "timing on NULL");
  check(velmard_client_flush(NULL) == VELMARD_ERROR, "flush on NULL");
  check(velmard_client_maintain(NULL) == VELMARD_ERROR, "maintain on NULL");
  check(velmard_client_dropped(NULL) == 0, "dropped of NULL");
  check(velmard_client_failed_attempts(NULL) == 0, "failed attempts of NULL");
  check(velmard_client_wait_registered(NULL, 1) == VELMARD_ERROR, "wait on NULL");
  check(strcmp(velmard_client_last_error(NULL), "") == 0, "last error of NULL");
  /* Nothing is returned to check; reaching the next line is the test. */
  velmard_client_close(NULL);
  return failures == 0 ? 0 : 1;
}
