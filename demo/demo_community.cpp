// The demo project's community: a wallet and a store, friends with presence, one incoming friend
// request, the account's devices and a chat partner who answers. One demo world shared by every
// account of the demo; the chat partner's replies go out on the realtime stream.

#include <chrono>
#include <ctime>

#include "demo/demo_project.hpp"

namespace varn::demo {
namespace {

using nlohmann::ordered_json;

// The clock is shifted by the offset, then broken down by gmtime_r into UTC, which is what makes
// the literal Z at the end true. A negative offset gives a past moment: minus 5 minutes at
// 12:00:00 yields 11:55:00. The text takes 20 characters and a terminator, which fits the 32-byte
// buffer.
std::string rfc3339_now(std::chrono::seconds offset = std::chrono::seconds(0)) {
  const std::time_t time = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void json_reply(httplib::Response& response, int status, const ordered_json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// One thing the store sells. The kind decides which grant field counts: "rank" publishes
// grant_rank and any other kind publishes grant_balance, while the unused one is not sent.
struct DemoProduct {
  std::string_view id;
  std::string_view kind;
  std::string_view name;
  std::string_view description;
  // Counted in hundredths of the currency, so 29900 with RUB is 299 rubles; integers keep the
  // totals exact.
  std::int64_t price_minor;
  std::string_view grant_rank;
  std::int64_t grant_balance;
};

// The orders route uses row 0 for its sample paid order, so moving the rows changes that sample.
// The larger coin pack promises a fifth as a gift: five packs of 1 000 cost 5 * 9900 = 49500, this
// one costs 39900, which is 9600 or about 19 percent less.
constexpr DemoProduct kProducts[] = {
    {kDemoProductIds[0], "rank", "Ранг «Искатель»", "Цветной ник и доступ к /warp на всех демо-серверах.", 29900,
     "seeker", 0},
    {kDemoProductIds[1], "balance", "1 000 монет", "Монеты для внутриигрового магазина.", 9900, "", 1000},
    {kDemoProductIds[2], "balance", "5 000 монет", "Выгодный набор: пятая часть в подарок.", 39900, "", 5000},
};

// The pointer leads into the constexpr table, so it stays valid for the whole run whatever becomes
// of the id passed in. An unknown id gives null, which the order route answers with 404.
const DemoProduct* product_by_id(std::string_view id) {
  for (const auto& product : kProducts) {
    if (product.id == id) return &product;
  }
  return nullptr;
}

// The replies the chat partner takes turns with.
constexpr std::string_view kPartnerReplies[] = {
    "Привет! Я на «Демо: Выживание», заходи — покажу базу.",
    "Отлично! Жду тебя у спавна.",
    "Ха, согласна. Напиши, когда зайдёшь.",
};

}  // namespace

// The lists are filled without a lock, since no other thread knows the object yet. That holds only
// because the worker starts on the last line; whatever the worker reads has to be set before it.
DemoCommunity::DemoCommunity() {
  friends_ = {
      {std::string(kDemoPartnerId), std::string(kDemoPartnerName), "online", ""},
      {"4c2b7e10-5d3a-4f8b-9e6c-1a2b3c4d5e02", "Boris_Builder", "playing", "Демо: Выживание"},
      {"4c2b7e10-5d3a-4f8b-9e6c-1a2b3c4d5e03", "Vera", "offline", ""},
  };
  const std::string opened = rfc3339_now(-std::chrono::minutes(5));
  history_[std::string(kDemoPartnerId)].push_back(
      ordered_json{{"id", ++last_message_id_},
                   {"sender_id", std::string(kDemoPartnerId)},
                   {"body", "Привет! Как будешь в игре — напиши мне здесь."},
                   {"created_at", opened},
                   {"read_at", nullptr}});
  // The thread captures this, so the object must stay at its address until stop() has joined the
  // thread.
  worker_ = std::thread([this] { run_replies(); });
}

// Destroying a std::thread that is still joinable terminates the program, so the join has to
// happen here at the latest.
DemoCommunity::~DemoCommunity() { stop(); }

// May be called again: a second call finds the thread no longer joinable and returns. Replies
// still queued are not sent, because the worker tests stopping_ before it looks at the queue.
void DemoCommunity::stop() {
  {
    // The flag changes under the mutex the worker waits with. Otherwise the change and the notify
    // could both fall between its test of stopping_ and its wait, and the join below would hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The mutex is released by now; the worker needs it to wake up and leave its loop.
  if (worker_.joinable()) worker_.join();
}

// Runs on the worker thread. It holds mutex_ except while it waits or delivers, and starts the
// loop over after each wait, so a spurious wake, a new entry and a stop all meet the same tests.
// Only the front entry is examined, so messages leave in the order they were queued.
void DemoCommunity::run_replies() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // Copied, because the wait below gives up the mutex and pending_ may change meanwhile.
    const auto due = pending_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    PendingReply reply = std::move(pending_.front());
    pending_.pop_front();
    ordered_json message{{"id", ++last_message_id_},
                         {"sender_id", reply.sender_id},
                         {"body", reply.body},
                         {"created_at", rfc3339_now()},
                         {"read_at", nullptr}};
    // Stored before the event goes out, so a client that reacts to the event by loading the
    // history finds the message there.
    history_[reply.sender_id].push_back(message);
    testkit::FakeSseStream* stream = stream_;
    // Delivery runs unlocked, since the request handlers need mutex_ and would stall behind a slow
    // push.
    lock.unlock();
    // The read route must exist before the event is pushed, as a client may answer the event with
    // its read mark at once.
    if (reply.burst) record_burst_post(message["id"].get<std::uint64_t>());
    if (stream) stream->push_event(ordered_json{{"type", "chat_message"}, {"message", message}}.dump());
    lock.lock();
  }
}

// Takes mutex_ itself, so callers must not hold it. The result is empty, and nothing is stored,
// when peer_id is not among the friends. The history is keyed by the friend alone and so is shared
// by all accounts. A reply from the chat partner is only queued here; the worker delivers it
// later.
std::optional<ordered_json> DemoCommunity::send(const std::string& sender_id, const std::string& peer_id,
                                                const std::string& body) {
  std::lock_guard lock(mutex_);
  bool known = false;
  for (const auto& friend_entry : friends_) known = known || friend_entry.id == peer_id;
  if (!known) return std::nullopt;
  ordered_json message{{"id", ++last_message_id_},
                       {"sender_id", sender_id},
                       {"body", body},
                       {"created_at", rfc3339_now()},
                       {"read_at", nullptr}};
  history_[peer_id].push_back(message);
  if (peer_id == kDemoPartnerId) {
    // The counter takes the texts in turn: with three of them the index runs 0, 1, 2 and then 0
    // again, so the fourth message gets the first text. Burst messages do not move it.
    const std::string_view text = kPartnerReplies[replies_sent_++ % std::size(kPartnerReplies)];
    pending_.push_back(PendingReply{std::chrono::steady_clock::now() + reply_delay, peer_id, std::string(text)});
    // The worker may be in its untimed wait on an empty queue and would not notice the new entry
    // without this.
    wake_.notify_all();
  }
  return message;
}

namespace {

// Wall clock rather than the steady clock used for due times, so the stamps can be set against
// times taken by another process on this machine.
std::int64_t unix_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Spreads the messages evenly, the first due at once and the last one step before the end: 4
// messages over 1000 ms fall due at 0, 250, 500 and 750 ms. A count of zero queues nothing, and
// the division is then not reached.
void DemoCommunity::post_burst(std::size_t count, std::chrono::milliseconds over) {
  // Taken before the lock, so time spent waiting for the mutex does not shift the schedule.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    // Multiplying before dividing keeps the rounding from adding up. With 6 messages over 100 ms
    // the last falls at 500 / 6 = 83 ms, where a step rounded first would give 16 * 5 = 80 ms.
    const auto due = start + over * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count);
    pending_.push_back(PendingReply{std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due),
                                    std::string(kDemoPartnerId),
                                    "Burst " + std::to_string(i + 1) + "/" + std::to_string(count), true});
  }
  wake_.notify_all();
}

// The message's read mark gets a route of its own, ahead of the test kit's catch-all one, so
// its arrival is seen; it answers as that one does, and the message is read from then on, as
// the project keeps it: a history loaded again does not offer it as unread once more.
void DemoCommunity::record_burst_post(std::uint64_t id) {
  {
    // The stamp is made before the event is pushed, so it stands for the moment just before the
    // client could learn of the message.
    std::lock_guard lock(burst_mutex_);
    burst_posts_.emplace_back(id, unix_nanoseconds());
  }
  // Until register_demo_community has set api_ there is nothing to add a route to; the post is on
  // record all the same.
  if (!api_) return;
  api_->route("POST", "/api/v1/chat/messages/" + std::to_string(id) + "/read",
              [this, id](const httplib::Request&, httplib::Response& response) {
                {
                  // Stamped first, so a wait for mutex_ below does not count as the client's
                  // delay. A repeated mark for the same id is recorded again. The two mutexes are
                  // taken one after the other, not nested.
                  std::lock_guard lock(burst_mutex_);
                  burst_reads_.emplace_back(id, unix_nanoseconds());
                }
                {
                  std::lock_guard lock(mutex_);
                  auto& messages = history_[std::string(kDemoPartnerId)];
                  // The newest first: a read mark follows its message closely.
                  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
                    if ((*it)["id"] != id) continue;
                    // Only the first mark sets the time; later ones leave it as it is.
                    if ((*it)["read_at"].is_null()) (*it)["read_at"] = rfc3339_now();
                    break;
                  }
                }
                response.status = 204;
              });
}

ordered_json DemoCommunity::burst_report() {
  std::lock_guard lock(burst_mutex_);
  ordered_json posted = ordered_json::array();
  // Each pair becomes a two-element array, the id and then the nanoseconds, in the order recorded.
  for (const auto& [id, at] : burst_posts_) posted.push_back({id, at});
  ordered_json reads = ordered_json::array();
  for (const auto& [id, at] : burst_reads_) reads.push_back({id, at});
  return {{"posted", posted}, {"reads", reads}};
}

// ---------------------------------------------------------------------------------------------

void register_demo_community(testkit::FakeProjectApi& api, DemoAccounts& accounts, DemoCommunity& community,
                             bool null_rows) {
  using testkit::FakeProjectApi;
  {
    // The community's worker is already running and reads stream_ under this mutex. Until the
    // pointer is set, its messages go into the history but no event is pushed.
    std::lock_guard lock(community.mutex_);
    community.stream_ = &api.realtime();
    community.api_ = &api;
  }
  // Every route below but the store's catalogue belongs to a signed-in player.
  auto signed_in = [&accounts](auto handler) {
    // The handler is copied into the wrapper, while accounts is held by reference and must outlive
    // the routes. The handler runs only after the request has yielded a user, so it can use that
    // user without a test.
    return [&accounts, handler](const httplib::Request& request, httplib::Response& response) {
      auto user = accounts.bearer_user(request);
      if (!user) return FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
      handler(*user, request, response);
    };
  };

  ordered_json products = ordered_json::array();
  for (const auto& product : kProducts) {
    ordered_json item{{"id", product.id},       {"kind", product.kind},           {"name", product.name},
                      {"description", product.description}, {"price_minor", product.price_minor}, {"currency", "RUB"}};
    if (product.kind == "rank") item["grant_rank"] = product.grant_rank;
    else item["grant_balance"] = product.grant_balance;
    products.push_back(item);
  }
  if (null_rows) {
    // The two inserts turn [a, b, c] into [a, null, b, c] and then [null, a, null, b, c], so a
    // reader meets a null at the front and another between real rows.
    products.insert(products.begin() + 1, nullptr);
    products.insert(products.begin(), nullptr);
  }
  api.set_community_body("/api/v1/store",
                         ordered_json{{"enabled", true},
                                      {"checkout_available", true},
                                      {"providers", {{{"id", "yookassa"}, {"title", "ЮKassa"}},
                                                     {{"id", "cloudpayments"}, {"title", "CloudPayments"}}}},
                                      {"items", products}}
                             .dump());

  api.route("POST", "/api/v1/store/orders", signed_in([&community](const DemoUser& user, const httplib::Request& request,
                                                                    httplib::Response& response) {
    // With exceptions turned off, malformed JSON gives a discarded value for which is_object() is
    // false, so it ends in the same 404 as an unknown product.
    const Json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    // A missing key reads as null through value() and fails is_string() just as a wrong type does.
    const DemoProduct* product =
        body.is_object() && body.value("product_id", Json()).is_string() ? product_by_id(body["product_id"].get<std::string>()) : nullptr;
    const std::string provider = body.is_object() && body.value("provider", Json()).is_string() ? body["provider"].get<std::string>() : "";
    if (!product) return FakeProjectApi::error_reply(response, 404, "PRODUCT_NOT_FOUND");
    std::string order_id;
    {
      std::lock_guard lock(community.mutex_);
      order_id = "demo-order-" + std::to_string(++community.orders_made_);
      // The username is stored only so that the GET route can pick out a player's own orders.
      community.orders_.push_back(ordered_json{{"id", order_id},
                                               {"username", user.username},
                                               {"product", product->name},
                                               {"created_at", rfc3339_now()},
                                               {"total_minor", product->price_minor},
                                               {"currency", "RUB"},
                                               {"status", "pending"}});
    }
    // The providers' own payment pages: the launcher admits only these hosts.
    json_reply(response, 201, {{"order_id", order_id}, {"payment_url", FakeProjectApi::payment_url_for(provider)}});
  }));
  api.route("GET", "/api/v1/store/orders", signed_in([&community, null_rows](const DemoUser& user, const httplib::Request&,
                                                                              httplib::Response& response) {
    ordered_json items = ordered_json::array();
    if (null_rows) items.push_back(nullptr);
    std::lock_guard lock(community.mutex_);
    // Orders are appended as they are made, so walking backwards lists the newest first.
    for (auto it = community.orders_.rbegin(); it != community.orders_.rend(); ++it) {
      if ((*it)["username"] != user.username) continue;
      // A copy, because the username is dropped from the answer but must stay in the stored order
      // for the filter above.
      ordered_json order = *it;
      order.erase("username");
      items.push_back(order);
    }
    if (null_rows) {
      const DemoProduct& rank = kProducts[0];
      items.push_back(nullptr);
      items.push_back({{"id", "demo-order-paid"},
                       {"product", rank.name},
                       {"created_at", "2026-01-15T12:00:00Z"},
                       {"total_minor", rank.price_minor},
                       {"currency", "RUB"},
                       {"status", "paid"}});
    }
    json_reply(response, 200, {{"items", items}});
  }));

  api.route("GET", "/api/v1/friends", signed_in([&community](const DemoUser&, const httplib::Request&, httplib::Response& response) {
    ordered_json items = ordered_json::array();
    std::lock_guard lock(community.mutex_);
    for (const auto& f : community.friends_) {
      items.push_back({{"id", f.id},
                       {"username", f.username},
                       {"presence", f.presence},
                       {"server_name", f.server_name.empty() ? ordered_json(nullptr) : ordered_json(f.server_name)}});
    }
    json_reply(response, 200, {{"items", items}});
  }));
  api.route("GET", "/api/v1/friends/requests",
            signed_in([&community](const DemoUser&, const httplib::Request&, httplib::Response& response) {
              ordered_json incoming = ordered_json::array();
              std::lock_guard lock(community.mutex_);
              if (community.request_open_) {
                incoming.push_back({{"id", kDemoFriendRequestId},
                                    {"sender_id", kDemoRequesterId},
                                    {"sender_username", kDemoRequesterName},
                                    {"created_at", rfc3339_now(-std::chrono::hours(1))}});
              }
              json_reply(response, 200, {{"incoming", incoming}, {"outgoing", ordered_json::array()}});
            }));
  const std::string request_path = "/api/v1/friends/requests/" + std::string(kDemoFriendRequestId);
  api.route("POST", request_path + "/accept",
            signed_in([&community](const DemoUser&, const httplib::Request&, httplib::Response& response) {
              std::lock_guard lock(community.mutex_);
              // The flag is tested and cleared under one lock, so the requester joins the friends
              // only once and a second accept gets 404.
              if (!community.request_open_) return FakeProjectApi::error_reply(response, 404, "NOT_FOUND");
              community.request_open_ = false;
              community.friends_.push_back({std::string(kDemoRequesterId), std::string(kDemoRequesterName), "online", ""});
              response.status = 204;
            }));
  api.route("DELETE", request_path, signed_in([&community](const DemoUser&, const httplib::Request&, httplib::Response& response) {
              std::lock_guard lock(community.mutex_);
              // Declining can be repeated with the same 204, and it leaves friends_ alone, so
              // after an accept it removes nobody.
              community.request_open_ = false;
              response.status = 204;
            }));

  api.route("GET", "/api/v1/chat/conversations",
            signed_in([&community](const DemoUser& user, const httplib::Request&, httplib::Response& response) {
              ordered_json items = ordered_json::array();
              std::lock_guard lock(community.mutex_);
              for (const auto& f : community.friends_) {
                const auto found = community.history_.find(f.id);
                // A friend without messages is left out. A lookup with operator[] would create an
                // empty history and make them appear from then on.
                if (found == community.history_.end()) continue;
                int unread = 0;
                // Unread means sent by someone else and not yet marked. As the history is shared,
                // a message from another demo account counts too.
                for (const auto& m : found->second) unread += m["sender_id"] != user.id && m["read_at"].is_null() ? 1 : 0;
                items.push_back({{"peer_id", f.id}, {"username", f.username}, {"unread", unread}});
              }
              json_reply(response, 200, {{"items", items}});
            }));
  // A conversation is named by the friend's id; each friend's history has its exact path.
  std::vector<std::string> peers;
  {
    std::lock_guard lock(community.mutex_);
    for (const auto& f : community.friends_) peers.push_back(f.id);
  }
  // Accepting the request adds no routes, so the requester's are made now. Until then their
  // history reads as empty, and a message to them gets 403 because send() does not find them among
  // the friends.
  peers.emplace_back(kDemoRequesterId);
  for (const std::string& peer : peers) {
    const std::string path = "/api/v1/chat/" + peer + "/messages";
    api.route("GET", path, signed_in([&community, peer](const DemoUser& user, const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(community.mutex_);
                const auto found = community.history_.find(peer);
                ordered_json items = ordered_json::array();
                if (found != community.history_.end()) {
                  // Copied out before the marks are set, so an unread message still arrives with
                  // read_at null, and a second load shows the time.
                  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) items.push_back(*it);
                  // The page marks what it was shown as read one message at a time; the demo
                  // takes a read history as read whole, so the unread count stays true.
                  for (auto& m : found->second) {
                    if (m["sender_id"] != user.id && m["read_at"].is_null()) m["read_at"] = rfc3339_now();
                  }
                }
                json_reply(response, 200, {{"items", items}, {"next_cursor", nullptr}});
              }));
    api.route("POST", path, signed_in([&community, peer](const DemoUser& user, const httplib::Request& request,
                                                          httplib::Response& response) {
                const Json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
                if (!body.is_object() || !body.value("body", Json()).is_string()) {
                  return FakeProjectApi::error_reply(response, 422, "VALIDATION_FAILED");
                }
                // No lock is held here, because send() takes it.
                auto message = community.send(user.id, peer, body["body"].get<std::string>());
                if (!message) return FakeProjectApi::error_reply(response, 403, "CHAT_UNAVAILABLE");
                json_reply(response, 201, {{"message", *message}});
              }));
  }
  // The devices: a GET lists them; the test kit's wildcard DELETE route only acknowledges, so
  // each device has an exact route that really revokes it. Revoking the current device ends
  // the account's sessions; a device list asked for afterwards comes from a new sign-in on this
  // computer, which is the current device again.
  struct DeviceInfo {
    std::string_view name;
    std::string_view os;
    std::chrono::seconds seen_ago;
    bool current;
  };
  static constexpr DeviceInfo kDevices[] = {{"Этот компьютер", "Linux", std::chrono::seconds(0), true},
                                            {"Ноутбук", "Windows 11", std::chrono::hours(26), false}};
  // Names and ids are matched by index, so a device added to one table alone stops the build.
  static_assert(std::size(kDevices) == std::size(kDemoDeviceIds));
  api.route("GET", "/api/v1/devices", signed_in([&community](const DemoUser& user, const httplib::Request&,
                                                             httplib::Response& response) {
    ordered_json items = ordered_json::array();
    std::lock_guard lock(community.mutex_);
    auto& states = community.devices_[user.username];
    for (std::size_t i = 0; i < std::size(kDevices); ++i) {
      auto& state = states[std::string(kDemoDeviceIds[i])];
      // An empty revoked_at means the device is active and is sent as null.
      if (kDevices[i].current) state.revoked_at.clear();
      items.push_back({{"id", kDemoDeviceIds[i]},
                       {"name", kDevices[i].name},
                       {"os", kDevices[i].os},
                       {"last_seen_at", rfc3339_now(-kDevices[i].seen_ago)},
                       {"current", kDevices[i].current},
                       {"trusted", true},
                       {"revoked_at", state.revoked_at.empty() ? ordered_json(nullptr) : ordered_json(state.revoked_at)}});
    }
    json_reply(response, 200, {{"items", items}});
  }));
  for (std::size_t i = 0; i < std::size(kDemoDeviceIds); ++i) {
    const std::string id(kDemoDeviceIds[i]);
    const bool current = kDevices[i].current;
    api.route("DELETE", "/api/v1/devices/" + id,
              signed_in([&community, &accounts, id, current](const DemoUser& user, const httplib::Request&,
                                                             httplib::Response& response) {
                {
                  // The scope ends before end_sessions, so the community's mutex is not held while
                  // the accounts do their work.
                  std::lock_guard lock(community.mutex_);
                  auto& state = community.devices_[user.username][id];
                  // Revoking a device again keeps the time of the first revocation.
                  if (state.revoked_at.empty()) state.revoked_at = rfc3339_now();
                }
                if (current) accounts.end_sessions(user.username);
                response.status = 204;
              }));
  }
}

}  // namespace varn::demo
