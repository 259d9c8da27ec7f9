/* The C interface compiles as C11 and behaves without a collector: a failed connect gives
 * NULL and a message, every call accepts a NULL handle, ids match the shared derivation. */

#include <stdio.h>
#include <string.h>

#include "velmard_client.h"

/* Calls the C interface without a server and counts failed checks instead of stopping, so one run
   reports them all on standard error. The connect checks come first, then fixed id values, then
   each call on a NULL handle; main turns the count into the exit status. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char error[256];
  /* Filling the buffer leaves no terminator in it, so the text found below must have been written
     and terminated by the connect call. */
  memset(error, 'x', sizeof error);
  velmard_client* client = velmard_client_connect("@velmard-c-test-nobody-listens-here", 1000, error, sizeof error);
  check(client == NULL, "connect to a silent address fails");
  check(strstr(error, "Unable to connect to the collector") == error, "the message says why");
  check(strstr(error, "ECONNREFUSED") != NULL, "the message carries the system error");

  char tiny[8];
  client = velmard_client_connect("@velmard-c-test-nobody-listens-here", 1000, tiny, sizeof tiny);
  /* Eight bytes hold seven characters and the terminator, hence the expected length of 7. */
  check(client == NULL && strlen(tiny) == sizeof tiny - 1, "a short buffer gets a terminated prefix");

  check(velmard_metric_id_from_name("abc", 3) == 0xb4808df22d44ffcfULL, "id of abc");
  check(velmard_metric_id_from_name("", 0) == 0x42bc986dc5eec4d3ULL, "id of the empty name");

  velmard_metric_id id = 0;
  check(velmard_client_register(NULL, "a", &id) == VELMARD_ERROR, "register on NULL");
  check(velmard_client_counter(NULL, id, 1) == VELMARD_ERROR, "counter on NULL");
  check(velmard_client_timing(NULL, id, 1) == VELMARD_ERROR, "timing on NULL");
  check(velmard_client_flush(NULL) == VELMARD_ERROR, "flush on NULL");
  check(velmard_client_maintain(NULL) == VELMARD_ERROR, "maintain on NULL");
  check(velmard_client_dropped(NULL) == 0, "dropped of NULL");
  check(velmard_client_wait_registered(NULL, 1) == VELMARD_ERROR, "wait on NULL");
  check(strcmp(velmard_client_last_error(NULL), "") == 0, "last error of NULL");
  velmard_client_close(NULL);
  return failures == 0 ? 0 : 1;
}
