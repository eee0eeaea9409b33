/*
 * Wraps libsecret's synchronous password calls to look up, store and clear an item keyed by the
 * service and account attributes. Each public function takes the process-wide mutex and builds an
 * Attributes table for the lookup. It then calls libsecret and turns any GError into its message
 * text through take_message.
 */
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace platform::keychain {
namespace {

// No schema: an item carries exactly the two attributes, so it is found and replaced
// whatever program made it.
constexpr const SecretSchema* kNoSchema = nullptr;

// One call at a time: the synchronous calls each run a private main loop.
std::mutex& mu() {
  static std::mutex m;
  return m;
}

// Borrows the keys and both strings' buffers without copying them, since no destroy functions are
// given, so the strings must outlive the table; every caller's arguments do.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

std::string take_message(GError* error) {
  // Takes ownership of the error and frees it; a missing or empty message becomes its code, e.g.
  // "error code 2".
  std::string text = error->message ? error->message : "";
  if (text.empty()) text = "error code " + std::to_string(error->code);
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> find(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu());
  Attributes attrs(service, account);
  GError* error = nullptr;
  gchar* data = secret_password_lookupv_sync(kNoSchema, attrs.table, nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  // No error and no data means no matching item, which is not an error.
  if (!data) return std::optional<std::string>();
  std::string out(data);
  secret_password_free(data);
  return out;
}

std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                       const std::string& label, const std::string& data) {
  std::lock_guard lock(mu());
  Attributes attrs(service, account);
  GError* error = nullptr;
  const gboolean ok = secret_password_storev_sync(kNoSchema, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  data.c_str(), nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  if (!ok) return std::unexpected(std::string("the secret store did not keep the item"));
  return {};
}

std::expected<void, std::string> remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu());
  Attributes attrs(service, account);
  GError* error = nullptr;
  // The call's return value is dropped and only the error is checked, so clearing an absent item
  // succeeds.
  secret_password_clearv_sync(kNoSchema, attrs.table, nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  return {};
}

}  // namespace platform::keychain
