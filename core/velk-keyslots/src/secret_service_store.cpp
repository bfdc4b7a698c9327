// The Secret Service store through libsecret. Items carry the attributes
// "service" and "account" of our own schema and the raw KEK bytes as secret.
//
// Lookups match only those two attributes: gnome-keyring cannot match the
// schema name of an item in a keyring that is still locked, so a lookup
// that named it would find nothing and never ask to unlock the keyring.
#include <libsecret/secret.h>

#include <cstring>

#include "velk/keyslots/secret_store.h"

namespace velk::keyslots {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.velk.Keyslot",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

KeystoreError from_gerror(GError* e, KeystoreError::Kind kind) {
  KeystoreError out{kind, e ? e->message : "unknown error", ""};
  if (e) g_error_free(e);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  Result<KeystoreEntry, KeystoreError> entry(std::string_view service, std::string_view account,
                                             std::optional<std::string> label) override {
    return KeystoreEntry{std::string(service), std::string(account), std::move(label)};
  }

  Result<void, KeystoreError> set_secret(const KeystoreEntry& entry,
                                         std::span<const std::byte> secret) override {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    const std::string label = entry.label.value_or(entry.service + " " + entry.account);
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    secret_value_unref(value);  // libsecret clears its secure copy
    if (!ok) return err(from_gerror(error, KeystoreError::Kind::PlatformFailure));
    return {};
  }

  Result<SecretBytes, KeystoreError> get_secret(const KeystoreEntry& entry) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", entry.service.c_str(), "account",
        entry.account.c_str(), nullptr);
    if (error) return err(from_gerror(error, KeystoreError::Kind::PlatformFailure));
    if (!value) return err(missing_or_locked(entry));
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes out(length);
    if (length) std::memcpy(out.span().data(), data, length);
    secret_value_unref(value);
    return out;
  }

 private:
  // The lookup unlocks a locked item's keyring first, asking the user; it
  // finds nothing when the user refused. The item is there all the same, and
  // saying it is missing would hide why the vault cannot open. The service's
  // own search never asks anything.
  KeystoreError missing_or_locked(const KeystoreEntry& entry) const {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", entry.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", entry.account.c_str());
    GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service_), "SearchItems",
                                             g_variant_new("(a{ss})", &attributes), G_DBUS_CALL_FLAGS_NONE,
                                             -1, nullptr, nullptr);
    bool locked = false;
    if (reply) {
      GVariant* locked_paths = g_variant_get_child_value(reply, 1);
      locked = g_variant_n_children(locked_paths) > 0;
      g_variant_unref(locked_paths);
      g_variant_unref(reply);
    }
    if (locked) return {KeystoreError::Kind::PlatformFailure, "the keyring that holds the key stayed locked", ""};
    return {KeystoreError::Kind::NoEntry, "", ""};
  }

  SecretService* service_;
};

}  // namespace

Result<std::shared_ptr<SecretStore>, KeystoreError> open_secret_service_store() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return err(from_gerror(error, KeystoreError::Kind::NoStorageAccess));
  return std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>(service));
}

}  // namespace velk::keyslots
