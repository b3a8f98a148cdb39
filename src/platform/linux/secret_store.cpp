/*
 * Stores, looks up and removes credentials in the desktop secret service through libsecret's
 * synchronous password calls, keyed by a schema with "service" and "account" string attributes.
 * Each public method builds a CallLimit first, whose watcher thread cancels that call's
 * GCancellable if the time limit passes. failed() then turns the GError and the limit's state into
 * a failed CredentialResult with a readable detail. A lookup that finds nothing asks
 * default_collection_locked to tell a locked default keyring from an absent secret, using the same
 * cancellable so the whole lookup stays under one limit.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/linux_services.hpp"

namespace velmora::platform::linux_desktop {

namespace {

// A function-local static, so the pointer stays valid across calls; the entry with a null name
// ends the attribute list, and every call below passes both attributes by these names.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"org.velmora.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Cancels one call's GCancellable when the time limit passes first. The
// libsecret *_sync calls run their own main context, so they may run on any
// worker thread; cancelling makes them return at once with an error.
class CallLimit {
 public:
  // The watcher thread starts here, so the limit counts from construction; the lambda captures
  // this, which is why copying is deleted.
  explicit CallLimit(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // wait_for with a predicate returns false only when the limit passes while done_ is still
      // false. Example: with 500 ms and a call that returns after 100 ms, the destructor sets
      // done_, the wait ends early and nothing is cancelled.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // done_ is set under the lock before notifying so the watcher cannot miss the wake-up, and the
  // join comes before the unref so the watcher never cancels a freed cancellable.
  ~CallLimit() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Read under the mutex because the watcher thread writes expired_.
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// Takes ownership of error, which may be null, and frees it; the limit is still alive here, so
// expired() reflects this call.
CredentialResult failed(GError* error, const char* fallback, CallLimit& limit) {
  CredentialResult r;
  r.status = CredentialStatus::failed;
  // Only a time limit cancels: this call's, or an earlier one that cancelled
  // the library's shared connection to the service while it was being set up.
  if (limit.expired() || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    r.detail = "the secret service did not answer in time";
  } else {
    // The fallback text is used when there is no GError or it carries no message.
    r.detail = error && error->message ? error->message : fallback;
  }
  if (error) g_error_free(error);
  return r;
}

// libsecret answers a lookup in a locked collection exactly like "absent"; ask
// the service whether the default collection is locked to tell them apart.
bool default_collection_locked(GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, cancellable, &error);
  if (!service) {
    if (error) g_error_free(error);
    // Any failure to reach the service or to find the default collection counts as locked, so the
    // caller reports a failure rather than not_found.
    return true;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  bool locked = true;
  if (collection) {
    locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
  } else if (error) {
    g_error_free(error);
  }
  g_object_unref(service);
  return locked;
}

}  // namespace

CredentialResult SecretServiceStore::store(const std::string& service, const std::string& account,
                                           const std::string& label, const std::string& secret) {
  // The limit lives until the method returns, after failed() has read its state.
  CallLimit limit(time_limit_);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
      limit.cancellable(), &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (!ok) return failed(error, "the secret service refused to store the secret", limit);
  return {CredentialStatus::ok, {}, {}};
}

CredentialResult SecretServiceStore::lookup(const std::string& service,
                                            const std::string& account) {
  CallLimit limit(time_limit_);
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(credential_schema(), limit.cancellable(), &error, "service",
                                  service.c_str(), "account", account.c_str(), nullptr);
  // The error is checked before the result; a secret returned alongside an error is freed and not
  // used.
  if (error) {
    if (secret) secret_password_free(secret);
    return failed(error, "the secret service failed", limit);
  }
  if (!secret) {
    if (default_collection_locked(limit.cancellable())) {
      // When the locked check ran out of time it answered "locked" by default; passing no error
      // with an expired limit makes failed() report a timeout instead of a locked keyring.
      if (limit.expired()) return failed(nullptr, "", limit);
      return {CredentialStatus::failed, {}, "the default keyring is locked"};
    }
    return {CredentialStatus::not_found, {}, {}};
  }
  // The secret is copied into the result before the library's buffer is freed.
  CredentialResult r{CredentialStatus::ok, secret, {}};
  secret_password_free(secret);  // wipes the library's copy
  return r;
}

CredentialResult SecretServiceStore::remove(const std::string& service,
                                            const std::string& account) {
  CallLimit limit(time_limit_);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(credential_schema(), limit.cancellable(), &error, "service",
                                 service.c_str(), "account", account.c_str(), nullptr);
  if (error) return failed(error, "the secret service failed", limit);
  // A clear that matched nothing returns false without an error, which is reported as not_found.
  if (!removed) return {CredentialStatus::not_found, {}, {}};
  return {CredentialStatus::ok, {}, {}};
}

}  // namespace velmora::platform::linux_desktop
