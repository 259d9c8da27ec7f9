// The C interface of the client library: a thin shell over ipc_spsc::client::Client that
// turns errors into texts and lets no exception reach C code.

#include "velmard_client.h"

#include <cstring>
#include <new>
#include <string>

#include <ipc_spsc/client.h>

// Each C call works on a heap-allocated handle that pairs the C++ client with the text of its
// latest recorded failure. Connecting creates the handle and closing destroys it; in between,
// registering a name yields the id that the counter, gauge and timing calls pass on through one
// shared helper. Results come back as status codes, with the reason kept in the handle for the
// calls that store one. Nothing here locks that text, so calls that may set or read it must not
// overlap on one handle.
struct velmard_client {
  ipc_spsc::client::Client client;
  std::string last_error;
};

namespace {

// Cuts the text to out_len - 1 bytes so that the terminator fits: ten bytes into a buffer of 4
// leave three bytes and the NUL. A null or zero-length buffer means the caller wants no text.
void copy_text(const std::string& text, char* out, std::size_t out_len) {
  if (out == nullptr || out_len == 0) return;
  const std::size_t n = std::min(text.size(), out_len - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Leaves last_error alone whatever the outcome, so after VELMARD_DISCONNECTED from here the stored
// text may belong to an earlier call.
int record(velmard_client* c, const metrics::Metric& m) {
  if (c == nullptr) return VELMARD_ERROR;
  switch (c->client.write(m).outcome) {
    case ipc_spsc::client::Recorded::Outcome::kept: return VELMARD_OK;
    case ipc_spsc::client::Recorded::Outcome::queue_full: return VELMARD_DROPPED;
    case ipc_spsc::client::Recorded::Outcome::disconnected: return VELMARD_DISCONNECTED;
  }
  // Reached only if the outcome matches none of the cases above.
  return VELMARD_DROPPED;
}

// Why the handle is disconnected becomes its last error; the text changes only with a new
// failure, so the copy reuses the string's storage.
int disconnected(velmard_client* c) noexcept {
  try {
    c->last_error = c->client.last_reconnect_failure();
  } catch (const std::exception&) {
    // The assignment may have to allocate and so may throw; clearing does not, and leaves no stale
    // reason behind.
    c->last_error.clear();
  }
  return VELMARD_DISCONNECTED;
}

}  // namespace

extern "C" {

// A non-null handle does not mean connected: the error buffer then holds the reason, or an empty
// string on success. Null is returned for a null address or an exception.
velmard_client* velmard_client_connect(const char* address, uint32_t timeout_ms, char* error, size_t error_len) {
  try {
    if (address == nullptr) {
      copy_text("No address given", error, error_len);
      return nullptr;
    }
    ipc_spsc::client::Options options;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    auto client = ipc_spsc::client::Client::start(ipc_spsc::domain_socket::Address::parse(address), options);
    // Must come before the return, which moves the client into the handle.
    copy_text(client.connected() ? std::string() : client.last_reconnect_failure(), error, error_len);
    return new velmard_client{std::move(client), {}};
  } catch (const std::exception& e) {
    copy_text(e.what(), error, error_len);
    return nullptr;
  }
}

// The name needs no terminator, since its length is given. A null name counts as the empty name,
// whatever the length.
velmard_metric_id velmard_metric_id_from_name(const char* name, size_t length) {
  if (name == nullptr) length = 0;
  return metrics::MetricId::from_name(std::string_view(name == nullptr ? "" : name, length)).value;
}

// The id is written only on success, and may be null if the caller does not need it.
int velmard_client_register(velmard_client* client, const char* name, velmard_metric_id* id) {
  if (client == nullptr || name == nullptr) return VELMARD_ERROR;
  try {
    auto registered = client->client.register_metric(name);
    if (!registered) {
      client->last_error = registered.error().to_error().chain();
      return VELMARD_ERROR;
    }
    if (id != nullptr) *id = registered->value;
    return VELMARD_OK;
  } catch (const std::exception& e) {
    client->last_error = e.what();
    return VELMARD_ERROR;
  }
}

int velmard_client_wait_registered(velmard_client* client, uint32_t timeout_ms) {
  if (client == nullptr) return VELMARD_ERROR;
  try {
    // Without a connection there is nothing to wait for: the names go out when it is made.
    if (!client->client.connected()) return disconnected(client);
    auto waited = client->client.wait_registered(std::chrono::milliseconds(timeout_ms));
    if (!waited) {
      client->last_error = waited.error().to_error().chain();
      return VELMARD_ERROR;
    }
    return VELMARD_OK;
  } catch (const std::exception& e) {
    client->last_error = e.what();
    return VELMARD_ERROR;
  }
}

int velmard_client_counter(velmard_client* c, velmard_metric_id id, uint64_t add) {
  return record(c, {metrics::MetricId{id}, metrics::MetricKind::counter(add)});
}
int velmard_client_gauge(velmard_client* c, velmard_metric_id id, uint64_t value) {
  return record(c, {metrics::MetricId{id}, metrics::MetricKind::gauge(value)});
}
int velmard_client_gauge_add(velmard_client* c, velmard_metric_id id, uint64_t add) {
  return record(c, {metrics::MetricId{id}, metrics::MetricKind::gauge_add(add)});
}
int velmard_client_gauge_sub(velmard_client* c, velmard_metric_id id, uint64_t sub) {
  return record(c, {metrics::MetricId{id}, metrics::MetricKind::gauge_sub(sub)});
}
int velmard_client_timing(velmard_client* c, velmard_metric_id id, uint64_t nanos) {
  return record(c, {metrics::MetricId{id}, metrics::MetricKind::timing(metrics::Duration{nanos})});
}

// A false result counts as disconnected and replaces last_error with the latest reconnect failure.
int velmard_client_flush(velmard_client* client) {
  if (client == nullptr) return VELMARD_ERROR;
  return client->client.flush() ? VELMARD_OK : disconnected(client);
}

int velmard_client_maintain(velmard_client* client) {
  if (client == nullptr) return VELMARD_ERROR;
  return client->client.maintain() ? VELMARD_OK : disconnected(client);
}

uint64_t velmard_client_dropped(const velmard_client* client) {
  return client == nullptr ? 0 : client->client.dropped_while_disconnected();
}

uint64_t velmard_client_failed_attempts(const velmard_client* client) {
  return client == nullptr ? 0 : client->client.failed_attempts();
}

// The pointer refers to the handle's own string: copy it before a call that may change the text or
// close the handle. Success does not clear it, so read it only after a failure.
const char* velmard_client_last_error(const velmard_client* client) {
  return client == nullptr ? "" : client->last_error.c_str();
}

// Null is accepted, as delete ignores it.
void velmard_client_close(velmard_client* client) { delete client; }

}  // extern "C"
