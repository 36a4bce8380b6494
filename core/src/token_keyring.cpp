#include "token_keyring.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qel_core::token_store::keyring {

namespace {

// Long enough for a keyring daemon that is started on demand; short enough that a session
// whose store never answers costs one short wait per run and not a hang.
constexpr auto kDeadline = std::chrono::seconds(3);

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "PlivonChat.TokenKey";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Cancels the D-Bus work it guards when the deadline passes first.
class Deadline {
public:
  Deadline() : cancel_(g_cancellable_new()) {
    watch_ = std::thread([this] {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, kDeadline, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancel_; }

private:
  GCancellable* cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

std::string why(GError* err, GCancellable* cancel, const char* what) {
  std::string text = what;
  if (g_cancellable_is_cancelled(cancel)) text += ": no answer within a few seconds";
  else if (err != nullptr) text += std::string(": ") + err->message;
  if (err != nullptr) g_error_free(err);
  return text;
}

// One connection to the store per session bus, opened on first use. A bus or store that
// cannot be reached is remembered, so a second token in the same run does not wait again.
struct Connection {
  std::mutex m;
  bool tried = false;
  std::string address;
  SecretService* service = nullptr;
  std::string failure;
};

Connection& connection() {
  static Connection c;
  return c;
}

std::string bus_address() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a == nullptr ? std::string() : std::string(a);
}

// The store, or nullptr with `failure` set. Called with the connection's lock held.
SecretService* service(Connection& c) {
  const std::string address = bus_address();
  if (c.tried && c.address == address) return c.service;
  if (c.service != nullptr) g_object_unref(c.service);
  c.service = nullptr;
  c.failure.clear();
  c.tried = true;
  c.address = address;
  Deadline deadline;
  GError* err = nullptr;
  c.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                       deadline.get(), &err);
  if (c.service == nullptr) c.failure = why(err, deadline.get(), "no desktop keyring");
  else if (err != nullptr) g_error_free(err);
  return c.service;
}

GHashTable* attributes(const std::string& folder) {
  return secret_attributes_build(schema(), "folder", folder.c_str(), nullptr);
}

Answer unavailable(std::string text) { return {Answer::Kind::Unavailable, std::move(text)}; }

Answer lookup_with(SecretService* svc, const std::string& folder) {
  Deadline deadline;
  GError* err = nullptr;
  GHashTable* attrs = attributes(folder);
  // Locked items are listed but never unlocked here: unlocking would prompt.
  GList* items = secret_service_search_sync(
      svc, schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.get(), &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) return unavailable(why(err, deadline.get(), "desktop keyring search failed"));
  Answer answer{Answer::Kind::Missing, {}};
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      answer = unavailable("the desktop keyring is locked");
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      const gchar* text = secret_value_get_text(value);
      if (text != nullptr) answer = {Answer::Kind::Found, text};
      secret_value_unref(value);
      if (answer.kind == Answer::Kind::Found) break;
    }
  }
  g_list_free_full(items, g_object_unref);
  return answer;
}

}  // namespace

Answer lookup(const std::string& folder) {
  Connection& c = connection();
  std::lock_guard lock(c.m);
  SecretService* svc = service(c);
  if (svc == nullptr) return unavailable(c.failure);
  return lookup_with(svc, folder);
}

Answer store(const std::string& folder, const std::string& secret) {
  Connection& c = connection();
  std::lock_guard lock(c.m);
  SecretService* svc = service(c);
  if (svc == nullptr) return unavailable(c.failure);
  {
    Deadline deadline;
    GError* err = nullptr;
    // Storing into a locked keyring would prompt; a missing default keyring would make the
    // store create one, prompting for its password. Both are left to the key file instead.
    SecretCollection* coll = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, deadline.get(), &err);
    if (coll == nullptr) {
      if (err == nullptr) return unavailable("the desktop keyring has no default keyring");
      return unavailable(why(err, deadline.get(), "desktop keyring"));
    }
    const bool locked = secret_collection_get_locked(coll);
    g_object_unref(coll);
    if (locked) return unavailable("the desktop keyring is locked");

    GHashTable* attrs = attributes(folder);
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    const gboolean ok = secret_service_store_sync(svc, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                  ("Plivon Chat token key for " + folder).c_str(), value,
                                                  deadline.get(), &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return unavailable(why(err, deadline.get(), "the desktop keyring refused the key"));
  }
  // Only what the store hands back counts as stored.
  Answer back = lookup_with(svc, folder);
  if (back.kind == Answer::Kind::Missing) return unavailable("the desktop keyring did not keep the key");
  return back;
}

}  // namespace qel_core::token_store::keyring
