/*
 * Runs the hub views that need a signed-in session. gate_in() loads the session and refreshes it
 * when it is near expiry, giving an OpenGate that holds the ID token, lower-case email, session
 * generation and store. learning_with() and connections_with() then make their requests, map the
 * Reply to a view, and pass successful data to commit(). commit() rechecks the account under the
 * store lock and auth::GUARD before caching. Each view ends in unless_changed(), which compares
 * the shared auth::SESSION_GENERATION counter with the gate's generation.
 */
#include "hub/live.hpp"

#include <algorithm>
#include <mutex>

#include "hub/connections.hpp"
#include "hub/learning.hpp"

namespace hub {
namespace {

constexpr std::int64_t kRefreshMargin = 60;

std::uint64_t generation_now() { return auth::SESSION_GENERATION.load(std::memory_order_acquire); }

// None when the ID token yields no email; otherwise ASCII lower case, so cache lookups do not
// depend on the case of the email.
std::optional<std::string> lower_email(const std::string& id_token) {
  auto email = auth::jwt_email(id_token);
  if (!email) return std::nullopt;
  return ascii_lower(*email);
}

// Fresh while now + 60 < expires_at.
bool fresh(std::int64_t now, std::uint64_t expires_at) {
  // A negative now is treated as 0. With now 1000, expires_at 1061 is fresh (1060 < 1061), while
  // expires_at 1060 is due for refresh.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + kRefreshMargin < expires_at;
}

// Under the store's cross-process lock and auth::GUARD: when the stored session is still the
// gate's account, the cache entry is written (when asked) and the view is "ok"; otherwise
// "changed" and nothing is written. The session is read afresh: another process may have
// signed out or in meanwhile.
Json commit(const OpenGate& open, std::int64_t as_of, const std::filesystem::path& cache, std::string_view key,
            Json data, bool write_cache) {
  // The store lock is taken before GUARD, and reload true forces a fresh read of the store rather
  // than trusting the counter.
  std::optional<auth::StoreLock> shared;
  if (open.store) shared.emplace(*open.store);
  std::lock_guard guard(auth::GUARD);
  if (!still_account(open, true)) return view("changed", kChangedMessage);
  // When write_cache is false the view is still "ok" but the cache file is left as it was.
  if (write_cache) cache_write(cache, open.email, key, as_of, data);
  return view("ok", std::nullopt, std::move(data), as_of, false);
}

// The gate keeps a pointer to store, so the store must outlive it.
OpenGate open_gate(const auth::Session& session, std::string email, std::uint64_t generation,
                   auth::TokenStore& store) {
  return OpenGate{session.id_token, std::move(email), generation, auth::account_of(session.id_token).subject, &store};
}

}  // namespace

bool still_account(const OpenGate& open, bool reload) {
  if (!reload && generation_now() == open.generation) return true;
  // Without a store only the counter can be compared.
  if (!open.store) return generation_now() == open.generation;
  const auto loaded = open.store->load();
  // A failed load or an absent session counts as another account.
  if (!loaded || !*loaded) return false;
  // An identical token settles it at once. Otherwise subject and email are compared, so a refresh
  // of the same account still passes.
  if ((*loaded)->id_token == open.id_token) return true;
  return auth::same_account(auth::account_of((*loaded)->id_token), auth::Account{open.subject, open.email});
}

GateOutcome gate_in(auth::TokenStore& store, std::int64_t now, const auth::RefreshOperation& refresh) {
  std::lock_guard refresh_lock(auth::REFRESH_LOCK);
  std::optional<auth::StoreLock> shared;
  std::uint64_t g = 0;
  auth::Session session;
  std::optional<std::string> email;
  // Read once; when due, read again under the cross-process lock, so a refresh token that
  // another process has spent meanwhile is never sent (its successor is stored by now).
  for (int pass = 0; pass < 2; ++pass) {
    // The lock taken on the second pass is held until return, covering the refresh and its commit
    // as well.
    if (pass == 1) shared.emplace(store);
    g = generation_now();
    auto loaded = store.load();
    if (!loaded || !*loaded) return std::unexpected(Gate{Gate::Kind::signed_out, std::nullopt});
    session = std::move(**loaded);
    email = lower_email(session.id_token);
    if (fresh(now, session.expires_at)) {
      // A fresh token that carries no email cannot name a cache entry, so it is treated as signed
      // out.
      if (!email) return std::unexpected(Gate{Gate::Kind::signed_out, std::nullopt});
      return open_gate(session, *email, g, store);
    }
  }
  // session is now the copy read under the lock. A failed refresh gives stale and keeps the email
  // so gate_view can show cached data.
  auto renewed = refresh(session);
  if (!renewed) return std::unexpected(Gate{Gate::Kind::stale, email});
  // commit_refresh checks g against the counter. Its value, when present, is the new generation
  // that the gate carries.
  auto committed = auth::SessionGuard::commit_refresh(store, g, session, *renewed);
  if (!committed || !*committed) return std::unexpected(Gate{Gate::Kind::changed, std::nullopt});
  // A refreshed token that is still within the 60 s margin is treated as stale, not used.
  if (!fresh(now, renewed->expires_at)) return std::unexpected(Gate{Gate::Kind::stale, email});
  const auto new_email = lower_email(renewed->id_token);
  // If the new token has no email, the email of the token it replaced is kept.
  const auto chosen = new_email ? new_email : email;
  if (!chosen) return std::unexpected(Gate{Gate::Kind::signed_out, std::nullopt});
  return open_gate(*renewed, *chosen, **committed, store);
}

GateOutcome gate(std::int64_t now) {
  // A function-local static gives the store static lifetime, which the pointer kept in every
  // OpenGate needs.
  static auth::KeychainStore store;  // stateless; the open gate refers to it
  return gate_in(store, now, [](const auth::Session& s) { return auth::refresh(s); });
}

// Only a stale gate with a known email can show data: the cached entry, marked cached with its
// as_of.
Json gate_view(const Gate& gate, const std::filesystem::path& cache, std::string_view key) {
  switch (gate.kind) {
    case Gate::Kind::signed_out:
      return view("signed_out", kSignedOutMessage);
    case Gate::Kind::changed:
      return view("changed", kChangedMessage);
    case Gate::Kind::stale:
      break;
  }
  if (gate.email) {
    if (auto entry = cache_read(cache, *gate.email, key))
      return view("stale", kStaleMessage, std::move(entry->data), entry->as_of, true);
  }
  return view("stale", kStaleMessage);
}

// reload false: while the counter has not moved, this call reads nothing from the store.
Json unless_changed(const OpenGate& open, Json v) {
  if (!still_account(open, false)) return view("changed", kChangedMessage);
  return v;
}

// Each reply kind maps to its own view. Only an answer with the learning shape is committed and
// cached; failures and unreadable answers fall back to the cached entry through unavailable_view.
Json learning_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                   const Services& services) {
  if (!gate) return gate_view(gate.error(), cache, kLearningKey);
  const OpenGate& open = *gate;
  const Reply reply = call(services.learning + "/api/suite/learning", open.id_token, services.timeout);
  Json v;
  switch (reply.kind) {
    case Reply::Kind::link_required:
      v = view("link_required", "Sign in to Zarn LMS with Zarn ID once to see your learning here.");
      break;
    case Reply::Kind::ambiguous_account:
      v = view("ambiguous_account", "More than one Zarn LMS account uses this email. Ask your LMS admin to merge them.");
      break;
    case Reply::Kind::unauthorized:
      v = view("unauthorized", "Zarn LMS did not accept this sign-in. Sign in again.");
      break;
    case Reply::Kind::failed:
      v = unavailable_view("Zarn LMS is unreachable (" + reply.reason + ").", cache, open.email, kLearningKey);
      break;
    case Reply::Kind::json:
      if (!is_learning_answer(reply.value)) {
        v = unavailable_view(kLearningNotUnderstood, cache, open.email, kLearningKey);
      } else {
        v = commit(open, as_of, cache, kLearningKey, to_json(parse_learning(reply.value, services.learning)), true);
      }
      break;
  }
  // The final check covers every branch, error views included.
  return unless_changed(open, std::move(v));
}

Json connections_with(const GateOutcome& gate, std::int64_t as_of, const std::filesystem::path& cache,
                      const Services& services) {
  if (!gate) return gate_view(gate.error(), cache, kConnectionsKey);
  const OpenGate& open = *gate;
  const auto [tarne_reply, lms_reply] = connections_inner(open.id_token, services);
  const Provider tarne = provider_of(tarne_reply, "Tarn\u00ea");
  const Provider lms = provider_of(lms_reply, "Zarn LMS");
  Json v;
  // Only when both providers gave no usable answer does the view go offline with the cached grid.
  if (tarne.unreachable && lms.unreachable) {
    v = unavailable_view(kBothUnreachable, cache, open.email, kConnectionsKey);
  } else {
    const bool complete = tarne.clients && lms.clients;  // a partial grid is shown, never cached
    v = commit(open, as_of, cache, kConnectionsKey, connections_data(tarne, lms, services), complete);
  }
  return unless_changed(open, std::move(v));
}

// The clock is read twice, so the gate's time and as_of can differ by the length of the gate's
// work, including any refresh.
Json learning_live() {
  const auto g = gate(base::remote_text::now_secs());
  return learning_with(g, base::remote_text::now_secs(), cache_file(), Services::built_in());
}

Json connections_live() {
  const auto g = gate(base::remote_text::now_secs());
  return connections_with(g, base::remote_text::now_secs(), cache_file(), Services::built_in());
}

}  // namespace hub
