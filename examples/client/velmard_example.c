/* A database process in miniature: connects to the collector, registers its metric names,
 * records a few values and flushes before it leaves.
 *
 *   cc velmard_example.c $(pkg-config --cflags --libs velmard-client) -o velmard-example
 *   cc velmard_example.c $(pkg-config --cflags --libs --static velmard-client) -o velmard-example
 *   ./velmard-example [ADDRESS]          (default "@metrics-collector")
 *
 * The second form holds the client library itself and loads nothing but the C library.
 *
 * Built with -DVELMARD_EXAMPLE_PLUGIN it is a shared object instead, the way a database loads
 * an extension: velmard_example_report() does the same work when the host calls it. */
#define _POSIX_C_SOURCE 200809L  /* clock_gettime */

#include <stdio.h>
#include <stdint.h>
#include <time.h>

#include <velmard_client.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Returns 0 when every value reached the queue, 1 otherwise. */
int velmard_example_report(const char* address) {
  char error[512];
  velmard_client* client = velmard_client_connect(address, 5000, error, sizeof error);
  if (client == NULL) {
    fprintf(stderr, "velmard-example: %s\n", error);
    return 1;
  }
  /* Without a collector the handle still works: it drops and counts, and connects in
   * velmard_client_maintain/velmard_client_flush once the collector is up. A database keeps
   * it; this short program has nothing to wait for. */
  if (error[0] != '\0') {
    fprintf(stderr, "velmard-example: not connected: %s\n", error);
    velmard_client_close(client);
    return 1;
  }

  /* Names are registered once, at start-up, well ahead of their first records. */
  velmard_metric_id commits, active, latency;
  if (velmard_client_register(client, "example.commits", &commits) != VELMARD_OK ||
      velmard_client_register(client, "example.sessions.active", &active) != VELMARD_OK ||
      velmard_client_register(client, "example.query.latency", &latency) != VELMARD_OK ||
      velmard_client_wait_registered(client, 5000) != VELMARD_OK) {
    fprintf(stderr, "velmard-example: %s\n", velmard_client_last_error(client));
    velmard_client_close(client);
    return 1;
  }

  /* Recording never blocks: a full queue (VELMARD_DROPPED) or a lost collector
   * (VELMARD_DISCONNECTED) drops the value at once and says so. */
  int dropped = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t start = now_ns();
    dropped += velmard_client_counter(client, commits, 1) != VELMARD_OK;
    dropped += velmard_client_gauge(client, active, (uint64_t)(i % 16)) != VELMARD_OK;
    dropped += velmard_client_timing(client, latency, now_ns() - start) != VELMARD_OK;
  }
  /* Flush before leaving: the last batch is visible to the collector only then. */
  if (velmard_client_flush(client) == VELMARD_DISCONNECTED)
    fprintf(stderr, "velmard-example: the collector went away\n");
  velmard_client_close(client);
  if (dropped > 0) fprintf(stderr, "velmard-example: %d values dropped\n", dropped);
  return dropped > 0;
}

#ifndef VELMARD_EXAMPLE_PLUGIN
int main(int argc, char** argv) {
  return velmard_example_report(argc > 1 ? argv[1] : "@metrics-collector");
}
#endif
