/*
 * Builds the hub's connection matrix between three apps and guards which addresses the hub may
 * open. connections_inner asks the two provider services for their status at the same time.
 * provider_of turns each reply into either the set of active client ids or a message.
 * connections_data then lays out one cell for every consumer and provider pair. allowed_open_url
 * only passes https addresses whose host matches one of the built-in service hosts, and
 * open_hub_url applies that check before opening anything.
 */
#include "hub/connections.hpp"

#include <array>
#include <thread>

#include "platform/open_url.hpp"
#include "strict_json/strict.hpp"

namespace hub {
namespace {

// The order of kApps sets both the apps array and the cell order: 3 × 3 = 9 cells, one row per
// consumer.
struct App {
  const char* id;
  const char* name;
};
constexpr std::array<App, 3> kApps{{{"mirano", "Mirano"}, {"tarne", "Tarn\u00ea"}, {"lms", "Zarn LMS"}}};

enum class ConnectPage { meeting_settings, learning_org };
struct Link {
  const char* consumer;
  const char* provider;
  ConnectPage page;
  const char* what;
};
// Only these three pairs can be connected; every other pair becomes an "na" cell. Each link's
// provider is either tarne or lms.
constexpr std::array<Link, 3> kLinks{{
    {"mirano", "tarne", ConnectPage::meeting_settings,
     "Send a meeting's summary and approved actions to Tarn\u00ea as a product insight"},
    {"mirano", "lms", ConnectPage::meeting_settings, "A learning action from a meeting suggests an Zarn LMS course"},
    {"lms", "tarne", ConnectPage::learning_org, "Zarn LMS reads this quarter's Rocks from Tarn\u00ea"},
}};

// A linear search over kLinks; a null result means the pair has no link.
const Link* link_of(std::string_view consumer, std::string_view provider) {
  for (const auto& l : kLinks)
    if (consumer == l.consumer && provider == l.provider) return &l;
  return nullptr;
}

// meeting_settings gives services.meeting + "/settings"; any other page gives services.learning +
// "/org".
std::string connect_address(ConnectPage page, const Services& services) {
  return page == ConnectPage::meeting_settings ? services.meeting + "/settings" : services.learning + "/org";
}

// The host of an origin such as "https://host:port": lower case, without scheme or port.
std::string host_of_origin(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find_first_of("/?#"));
  origin = origin.substr(0, origin.rfind(':'));
  return ascii_lower(origin);
}

}  // namespace

// A JSON reply must be an object holding a "connections" array. Items that are not objects, that
// lack a string client, or whose status is not "active" are skipped. "client" is used whenever
// that key exists, even if it is not a string, and "clientId" is used only when "client" is
// absent. Client ids are lower-cased before they are stored.
Provider provider_of(const Reply& reply, const std::string& name) {
  switch (reply.kind) {
    case Reply::Kind::json: {
      const auto it = reply.value.is_object() ? reply.value.find("connections") : reply.value.end();
      if (!reply.value.is_object() || it == reply.value.end() || !it->is_array())
        return {std::nullopt, name + " sent an answer this app does not understand.", false};
      std::set<std::string> clients;
      for (const auto& c : *it) {
        if (!c.is_object()) continue;
        const auto client = c.contains("client") ? c.find("client") : c.find("clientId");
        const auto status = c.find("status");
        if (client == c.end() || !client->is_string()) continue;
        if (status == c.end() || !status->is_string() || *status != "active") continue;
        clients.insert(ascii_lower(client->get_ref<const std::string&>()));
      }
      return {std::move(clients), {}, false};
    }
    case Reply::Kind::link_required:
      return {std::nullopt, "Sign in to " + name + " with Zarn ID once, then refresh.", false};
    case Reply::Kind::ambiguous_account:
      return {std::nullopt, "More than one " + name + " account uses this email.", false};
    case Reply::Kind::unauthorized:
      return {std::nullopt, name + " did not accept this sign-in.", false};
    case Reply::Kind::failed:
      break;
  }
  // Reached only from the failed case. It is the one path that sets the trailing flag to true, and
  // it includes the reply's reason.
  return {std::nullopt, name + " is unreachable (" + reply.reason + ").", true};
}

std::pair<Reply, Reply> connections_inner(const std::string& id_token, const Services& services) {
  Reply tarne, lms;
  // The two calls run on their own threads so they overlap. Both lambdas write into locals by
  // reference, and both threads are joined before those locals are moved out.
  std::thread a([&] { tarne = call(services.goals + "/api/connect/status", id_token, services.timeout); });
  std::thread b([&] { lms = call(services.learning + "/api/connect/status", id_token, services.timeout); });
  a.join();
  b.join();
  return {std::move(tarne), std::move(lms)};
}

Json connections_data(const Provider& tarne, const Provider& lms, const Services& services) {
  Json apps = Json::array();
  for (const auto& app : kApps) apps.push_back({{"id", app.id}, {"name", app.name}});
  Json cells = Json::array();
  for (const auto& consumer : kApps) {
    for (const auto& provider : kApps) {
      // Every cell starts as "na" with no URL, note or description; only linked pairs change it.
      Cell cell{consumer.id, provider.id, "na", std::nullopt, std::nullopt, std::nullopt};
      if (const Link* link = link_of(consumer.id, provider.id)) {
        // Any provider other than tarne reads the lms answer. That choice holds because every
        // link's provider is tarne or lms.
        const Provider& answer = std::string_view(provider.id) == "tarne" ? tarne : lms;
        cell.what = link->what;
        if (!answer.clients) {
          cell.state = "unknown";
          cell.note = answer.message;
        } else if (answer.clients->contains(consumer.id)) {
          cell.state = "connected";
        } else {
          cell.state = "connect";
          cell.connect_url = connect_address(link->page, services);
        }
      }
      cells.push_back({{"connect_url", strict_json::or_null<Json>(cell.connect_url)},
                       {"consumer", cell.consumer},
                       {"note", strict_json::or_null<Json>(cell.note)},
                       {"provider", cell.provider},
                       {"state", cell.state},
                       {"what", strict_json::or_null<Json>(cell.what)}});
    }
  }
  Json notes = Json::array();
  // Adds one note for each provider whose reply gave no client set, repeating the message already
  // shown in its "unknown" cells.
  for (const Provider* p : {&tarne, &lms})
    if (!p->clients) notes.push_back(p->message);
  return {{"apps", std::move(apps)}, {"cells", std::move(cells)}, {"notes", std::move(notes)}};
}

std::expected<std::string, std::string> allowed_open_url(const std::string& url, const std::vector<std::string>& hosts) {
  const auto refused = std::unexpected(std::string("refusing to open that address"));
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return refused;
  // Printable ASCII only: no control, white-space or non-ASCII character, and no backslash.
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // This rejects the space and control bytes (≤ 0x20), DEL and every non-ASCII byte (≥ 0x7F).
    if (c <= 0x20 || c >= 0x7F || c == '\\') return refused;
  }
  std::string_view host(url);
  host.remove_prefix(kScheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty() || host.find_first_of("@:") != std::string_view::npos) return refused;
  const std::string lower = ascii_lower(host);
  // The comparison uses the lower-cased host against each allowed entry exactly, with empty
  // entries skipped. On a match the original URL is returned unchanged.
  for (const auto& allowed : hosts)
    if (!allowed.empty() && lower == allowed) return url;
  return refused;
}

std::expected<std::string, std::string> allowed_open_url(const std::string& url) {
  const Services s = Services::built_in();
  // The allowed hosts come from the built-in services' origins, reduced by host_of_origin to
  // lower-case host names.
  return allowed_open_url(url, {host_of_origin(s.learning), host_of_origin(s.goals), host_of_origin(s.meeting)});
}

std::expected<void, std::string> open_hub_url(const std::string& url) {
  auto allowed = allowed_open_url(url);
  if (!allowed) return std::unexpected(allowed.error());
  return platform::open_url(*allowed);
}

}  // namespace hub
