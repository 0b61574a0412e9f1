/*
 * Exercises the API client from URL building through sending to reply parsing, mostly against
 * HTTPS servers started inside the test process. client_for builds a client that accepts the test
 * CA, run blocks the test thread until one coroutine has finished, and the assertions then read
 * the Result it returned. Tests on ApiSendTest register a route first, make the call, and may
 * afterwards read the server's journal to see what was really sent. Further tests use special
 * listeners to provoke transport failures, check the log they leave, and check the key order of
 * rebuilt JSON.
 */
#include "api/api_client.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "testkit/fake_https_server.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpsServer;
using testkit::FakeProjectApi;

// Bridges a coroutine to a synchronous test. The calling thread only waits here and never runs the
// executor itself, so the Runtime must serve it from another thread. Arguments that the task
// refers to have to live until this returns, which locals of the calling test do.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  // The strand keeps the task's handlers from running concurrently with one another, even if
  // several threads serve the executor.
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
  // The 60s bound lies well above the 10s request_timeout set in client_for, so an ordinary
  // time-out comes back as a Result before this gives up on a hung task.
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  // get() also rethrows an exception that escaped the coroutine, which then fails the calling
  // test.
  return future.get();
}

// Passing nullopt yields a policy without an origin, the state that the SOURCE_NOT_CONFIGURED
// tests need. The other policy fields keep their defaults.
SharedPolicy policy_with_origin(std::optional<std::string> origin) {
  auto policy = std::make_shared<Policy>();
  policy->api_origin = std::move(origin);
  return policy;
}

// The connect limit is a parameter so that one test can shorten it; the request limit stays at
// 10s. A client that cannot be built throws, since no assertion after it would mean anything.
ApiClient client_for(std::optional<std::string> origin, std::chrono::milliseconds connect = 2s) {
  HttpClientOptions options;
  // Without this CA the TLS handshake with the fake servers would fail, and the calls would end in
  // a transport error instead of the reply under test.
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.connect_timeout = connect;
  options.request_timeout = 10s;
  auto http = build_http_client(options);
  if (!http) throw std::runtime_error("client");
  return ApiClient{policy_with_origin(std::move(origin)), *http};
}


TEST(ApiUrl, RoutesStayUnderTheApiPrefix) {
  // Copied by value, because the shared pointer returned by the helper dies at the end of this
  // statement.
  const Policy policy = *policy_with_origin("https://api.varnolet.test");
  // Accepted rows give the exact normalized address: the space becomes %20 and the backslash
  // becomes a slash, both still below /api/v1/. The refused rows show that the prefix needs its
  // final slash and exact case, that a query or fragment is not part of a route, and that two
  // adjacent dots are refused even inside a name such as a..b. In the tab and newline rows the
  // dots are apart in the raw text, but a URL parser drops those characters and so joins them into
  // a parent segment.
  const struct {
    std::string path;
    std::optional<std::string> href;  // none: INVALID_API_PATH
  } cases[] = {
      {"/api/v1/", "https://api.varnolet.test/api/v1/"},
      {"/api/v1/servers", "https://api.varnolet.test/api/v1/servers"},
      {"/api/v1/a b", "https://api.varnolet.test/api/v1/a%20b"},
      {"/api/v1/me\\password", "https://api.varnolet.test/api/v1/me/password"},
      {"/api/v1", std::nullopt},
      {"/api/v2/servers", std::nullopt},
      {"/API/v1/servers", std::nullopt},
      {"api/v1/servers", std::nullopt},
      {"/api/v1/../admin", std::nullopt},
      {"/api/v1/a..b", std::nullopt},
      {"/api/v1/servers?x=1", std::nullopt},
      {"/api/v1/servers#top", std::nullopt},
      // What only the parsed path shows: each of these climbs out of /api/v1/.
      {"/api/v1/%2e%2e/admin", std::nullopt},
      {"/api/v1/%2E%2e/admin", std::nullopt},
      {"/api/v1/.%2e/admin", std::nullopt},
      {"/api/v1/.\t./admin", std::nullopt},
      {"/api/v1/.\n./admin", std::nullopt},
      {"/api/v1/\\..\\admin", std::nullopt},
  };
  for (const auto& row : cases) {
    auto url = api_url(policy, row.path);
    if (row.href) {
      // The streamed operands are evaluated only when the assertion fails, so error() is not asked
      // of a successful result. A failed ASSERT also leaves the test before the next line
      // dereferences url.
      ASSERT_TRUE(url) << row.path << ": " << url.error();
      EXPECT_EQ(url->href(), *row.href) << row.path;
    } else {
      ASSERT_FALSE(url) << row.path << " -> " << url->href();
      EXPECT_EQ(url.error().code, "INVALID_API_PATH") << row.path;
      // Asking again with the same path cannot help, so the error must not offer a retry.
      EXPECT_FALSE(url.error().recoverable);
    }
  }
}

TEST(ApiUrl, OriginMustBeConfiguredAndTrusted) {
  auto missing = api_url(*policy_with_origin(std::nullopt), "/api/v1/servers");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "SOURCE_NOT_CONFIGURED");
  // The path is valid here, so the plain http origin must be what is refused. The test excludes
  // the path error and leaves the exact code open.
  auto insecure = api_url(*policy_with_origin("http://api.varnolet.test"), "/api/v1/servers");
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().code, "INVALID_API_PATH");
}

// GoogleTest builds a new fixture object for each test, so routes, journal and request count start
// afresh and tests do not depend on their order.
class ApiSendTest : public ::testing::Test {
 protected:
  // Sends one request through the fixture's client and blocks for the reply. The token and body go
  // in as pointers and null means none; run finishes before this returns, so the caller's objects
  // and the local request outlive their use.
  Result<SecretBytes> call(std::string path, std::uint64_t cap = kApiRecordReplyBytes, const SecretString* token = nullptr,
                           const Json* body = nullptr, HttpMethod method = HttpMethod::get) {
    const ApiRequest request{std::move(path), method, token, body, cap};
    return run(runtime, api_request(client, request));
  }

  // Declaration order matters: client is initialized from api.origin(), so api must come before
  // it. Destruction runs the other way, client first and runtime last.
  Runtime runtime;
  FakeProjectApi api;
  ApiClient client = client_for(api.origin());
};

TEST_F(ApiSendTest, SendsTheLauncherHeadersAndASortedBody) {
  api.route("POST", "/api/v1/auth/login", FakeHttpsServer::respond(200, "{}"));
  api.route("GET", "/api/v1/me", FakeHttpsServer::respond(200, "{}"));
  const SecretString token(std::string_view("tok-123"));
  // The keys are deliberately out of order at both levels, and the password is not ASCII, so that
  // the body check below covers sorting as well as encoding.
  const Json body = Json::parse(R"({"zeta":1,"device":{"os":"Linux x64","fingerprint":"ab"},"password":"пароль"})");

  // The order of these two calls fixes the journal: entry 0 is the login with token and body,
  // entry 1 the bare GET.
  ASSERT_TRUE(call("/api/v1/auth/login", kApiRecordReplyBytes, &token, &body, HttpMethod::post));
  ASSERT_TRUE(call("/api/v1/me"));

  const auto journal = api.server().journal();
  // An ASSERT, because indexing the journal below needs both entries.
  ASSERT_EQ(journal.size(), 2u);
  const auto& signed_in = journal[0];
  EXPECT_EQ(signed_in.header("x-varn-launcher-version"), "0.1.1");
  // Counting the header as well as reading it catches a second copy, which a lookup by name alone
  // might not show.
  EXPECT_EQ(signed_in.header_count("Authorization"), 1u);
  EXPECT_EQ(signed_in.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(signed_in.header("Content-Type"), "application/json");
  EXPECT_EQ(signed_in.header_count("Accept-Encoding"), 0u);
  EXPECT_EQ(signed_in.body, R"({"device":{"fingerprint":"ab","os":"Linux x64"},"password":"пароль","zeta":1})");

  // Also shows that the token and content type of the first call do not carry over to the next one
  // on the same client.
  const auto& anonymous = journal[1];
  EXPECT_EQ(anonymous.header_count("Authorization"), 0u);
  EXPECT_EQ(anonymous.header_count("Content-Type"), 0u);
  EXPECT_EQ(anonymous.header("x-varn-launcher-version"), "0.1.1");
}

TEST_F(ApiSendTest, ErrorRepliesMapToBackendCodesOrStatus) {
  // The JSON text is 32 bytes long, so 4096 - 32 = 4064 spaces bring it to exactly 4096, the
  // largest error body that is still inspected. Trailing spaces keep it valid JSON, so size is the
  // sole difference from the oversized text of 5032 bytes.
  const std::string padded_known = R"({"error":{"code":"MAINTENANCE"}})" + std::string(4096 - 32, ' ');
  ASSERT_EQ(padded_known.size(), 4096u);
  const std::string oversized_known = R"({"error":{"code":"MAINTENANCE"}})" + std::string(5000, ' ');
  // A code from the backend table wins over the status: 404 with RATE_LIMITED becomes a retryable
  // RATE_LIMITED. Anything else falls back to the status, including AUTH_REQUIRED on a 403,
  // because that code is not in the table. A repeated "error" or "code" key makes the body
  // unusable even when both values agree, while repeats in unrelated members do no harm.
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* code;
    bool recoverable;
  } cases[] = {
      {"401 empty", 401, "", "AUTH_REQUIRED", true},
      {"403 empty", 403, "", "ACCESS_DENIED", false},
      {"404 empty", 404, "", "RESOURCE_NOT_FOUND", false},
      {"409 empty", 409, "", "CONFLICT", false},
      {"429 empty", 429, "", "RATE_LIMITED", true},
      {"400 empty", 400, "", "API_ERROR", true},
      {"422 empty", 422, "", "API_ERROR", true},
      {"500 empty", 500, "", "API_ERROR", true},
      {"503 empty", 503, "", "API_ERROR", true},
      {"418 empty", 418, "", "API_ERROR", true},
      {"404 naming a known code", 404, FakeProjectApi::error_body("RATE_LIMITED"), "RATE_LIMITED", true},
      {"404 naming an unknown code", 404, FakeProjectApi::error_body("NOPE"), "RESOURCE_NOT_FOUND", false},
      {"404 with a numeric code", 404, R"({"error":{"code":42}})", "RESOURCE_NOT_FOUND", false},
      {"404 with error as text", 404, R"({"error":"RATE_LIMITED"})", "RESOURCE_NOT_FOUND", false},
      {"403 naming a status code", 403, FakeProjectApi::error_body("AUTH_REQUIRED"), "ACCESS_DENIED", false},
      {"200-class code on 400", 400, FakeProjectApi::error_body("EMAIL_NOT_VERIFIED"), "EMAIL_NOT_VERIFIED", false},
      {"503 maintenance", 503, FakeProjectApi::error_body("MAINTENANCE"), "MAINTENANCE", true},
      {"error body of exactly 4096 bytes", 500, padded_known, "MAINTENANCE", true},
      {"error body over 4096 bytes", 500, oversized_known, "API_ERROR", true},
      {"not JSON", 409, "<html>busy</html>", "CONFLICT", false},
      {"other members repeating keys", 404, R"({"trace":{"id":1,"id":2},"error":{"code":"RATE_LIMITED","at":[{"x":1,"x":1}]}})",
       "RATE_LIMITED", true},
      {"code given twice", 404, R"({"error":{"code":"RATE_LIMITED","code":"MAINTENANCE"}})", "RESOURCE_NOT_FOUND",
       false},
      {"error given twice", 404, R"({"error":{"code":"RATE_LIMITED"},"error":{"code":"RATE_LIMITED"}})",
       "RESOURCE_NOT_FOUND", false},
  };
  for (const auto& row : cases) {
    // Registers the same route anew for every row, so the test relies on the latest registration
    // replacing the earlier one.
    api.route("GET", "/api/v1/probe", FakeHttpsServer::respond(row.status, row.body));
    auto reply = call("/api/v1/probe");
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().code, row.code) << row.name;
    EXPECT_EQ(reply.error().recoverable, row.recoverable) << row.name;
  }
  // Both replies give the code RATE_LIMITED but with different texts: the backend's code speaks of
  // attempts, the bare 429 of requests. The message therefore shows which of the two sources was
  // used.
  api.route("GET", "/api/v1/probe", FakeHttpsServer::respond(404, FakeProjectApi::error_body("RATE_LIMITED")));
  EXPECT_EQ(call("/api/v1/probe").error().message, "Слишком много попыток. Повторите позже.");
  api.route("GET", "/api/v1/probe", FakeHttpsServer::respond(429));
  EXPECT_EQ(call("/api/v1/probe").error().message, "Слишком много запросов. Повторите позже.");
}

// A broken connection only ends the collecting: what arrived before it is still inspected.
TEST_F(ApiSendTest, ErrorBodyCutShortIsInspectedAsFarAsItCame) {
  // Status 500 alone maps to API_ERROR, so MAINTENANCE in the first row can only have come from
  // the body received before the drop.
  const struct {
    const char* name;
    std::string sent;
    const char* code;
  } cases[] = {
      {"whole JSON before the drop", R"({"error":{"code":"MAINTENANCE"}})", "MAINTENANCE"},
      {"JSON cut in the middle", R"({"error":{"code":"MAINTEN)", "API_ERROR"},
  };
  for (const auto& row : cases) {
    api.route("GET", "/api/v1/probe", api.server().truncated(500, row.sent, 4000));
    auto reply = call("/api/v1/probe");
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().code, row.code) << row.name;
  }
}

TEST_F(ApiSendTest, EveryRedirectIsRefusedAndNeverFollowed) {
  // The target would answer 200, so a client that followed the redirect would get a success and
  // fail the assertion below.
  api.route("GET", "/api/v1/target", FakeHttpsServer::respond(200, "{}"));
  for (const int status : {300, 301, 302, 303, 304, 307, 308}) {
    // Without a Location header there is nowhere to go, yet the refusal must be the same; it
    // depends on the status and not on the header. 304 counts as a redirect here too.
    for (const bool with_location : {true, false}) {
      api.route("GET", "/api/v1/moved",
                with_location ? FakeHttpsServer::redirect(status, api.server().url("/api/v1/target"))
                              : FakeHttpsServer::respond(status));
      auto reply = call("/api/v1/moved");
      ASSERT_FALSE(reply) << status;
      EXPECT_EQ(reply.error().code, "API_REDIRECT_FORBIDDEN") << status;
      EXPECT_FALSE(reply.error().recoverable);
    }
  }
  // The returned error alone would not show a request sent on the side; the journal of the whole
  // loop does.
  for (const auto& seen : api.server().journal()) EXPECT_NE(seen.path, "/api/v1/target");
}

TEST_F(ApiSendTest, SuccessfulRepliesAreCappedWhileTheyStream) {
  // The cap is inclusive: 100000 bytes pass and 100001 do not. Each size is sent both with its
  // length declared and in chunks, since a chunked reply gives no total and its bytes have to be
  // counted as they arrive.
  constexpr std::uint64_t cap = 100000;
  const struct {
    const char* name;
    std::uint64_t size;
    bool declared;
    bool accepted;
  } cases[] = {
      {"exactly the cap, declared", cap, true, true},
      {"exactly the cap, chunked", cap, false, true},
      {"one byte more, declared", cap + 1, true, false},
      {"one byte more, chunked", cap + 1, false, false},
  };
  for (const auto& row : cases) {
    api.route("GET", "/api/v1/blob", api.server().streamed(200, row.size, row.declared));
    auto reply = call("/api/v1/blob", cap);
    if (row.accepted) {
      ASSERT_TRUE(reply) << row.name << ": " << reply.error();
      // The full size must come back, so a reply at the cap is neither refused nor cut.
      EXPECT_EQ(reply->size(), row.size) << row.name;
    } else {
      ASSERT_FALSE(reply) << row.name;
      EXPECT_EQ(reply.error().code, "API_RESPONSE_TOO_LARGE") << row.name;
      EXPECT_FALSE(reply.error().recoverable);
    }
  }
}

TEST_F(ApiSendTest, EndlessBodiesAreNotReadToTheirEnd) {
  // 256 MiB, so the limit of huge / 8 checked below is 32 MiB. That leaves ample room for data
  // already buffered when the client gives up, yet a client that read to the end would far exceed
  // it.
  constexpr std::uint64_t huge = 256ull << 20;
  // An oversized success is an error in itself, while an oversized error body is merely left
  // unread and the status still decides, hence API_ERROR for the 500.
  const struct {
    const char* name;
    int status;
    bool declared;
    const char* code;
  } cases[] = {
      {"declared length over the cap", 200, true, "API_RESPONSE_TOO_LARGE"},
      {"chunked success body", 200, false, "API_RESPONSE_TOO_LARGE"},
      {"chunked error body", 500, false, "API_ERROR"},
  };
  for (const auto& row : cases) {
    // Every row has its own server and client, so bytes_streamed() counts one reply and closing
    // the connection does not disturb the fixture.
    testkit::FakeHttpsServer server;
    server.route("GET", "/api/v1/huge", server.streamed(row.status, huge, row.declared));
    ApiClient own = client_for(server.origin());
    const ApiRequest request{"/api/v1/huge", HttpMethod::get, nullptr, nullptr, kApiRecordReplyBytes};
    auto reply = run(runtime, api_request(own, request));
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().code, row.code) << row.name;
    own.http_client.reset();  // closes the connection, so the server stops writing
    // Stopped before the counter is read, so that the count is final.
    server.stop();
    EXPECT_LT(server.bytes_streamed(), huge / 8) << row.name;
  }
}

TEST_F(ApiSendTest, NoOriginMeansNoTraffic) {
  // Shares the fixture's working HTTP client, so the missing origin is the one thing that can stop
  // the request.
  ApiClient unconfigured{policy_with_origin(std::nullopt), client.http_client};
  const ApiRequest request{"/api/v1/servers", HttpMethod::get, nullptr, nullptr, kApiRecordReplyBytes};
  auto reply = run(runtime, api_request(unconfigured, request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "SOURCE_NOT_CONFIGURED");
  EXPECT_EQ(api.server().request_count(), 0u);
}

TEST(ApiTransport, TimeOutAndTransportErrorAreToldApart) {
  Runtime runtime;
  testkit::SilentListener silent;
  testkit::ClosingListener closing;
  // Uses newly made certificates, whereas client_for trusts the CA from test_certificates(), so
  // the handshake must fail on verification.
  testkit::FakeHttpsServer wrong_certificate(testkit::make_test_certificates());
  // Only the row that waits for its time-out has a short one: a loaded machine may take longer
  // than that for the others' TLS handshakes.
  const struct {
    const char* name;
    std::string origin;
    std::chrono::milliseconds timeout;
    const char* code;
  } cases[] = {
      {"never accepts", "https://127.0.0.1:" + std::to_string(silent.port()), 300ms, "NETWORK_TIMEOUT"},
      {"closes at once", "https://127.0.0.1:" + std::to_string(closing.port()), 10s, "NETWORK_ERROR"},
      {"wrong certificate", wrong_certificate.origin(), 10s, "NETWORK_ERROR"},
  };
  for (const auto& row : cases) {
    // The row's time-out becomes connect_timeout; request_timeout remains 10s in every row.
    ApiClient client = client_for(row.origin, row.timeout);
    const ApiRequest request{"/api/v1/servers", HttpMethod::get, nullptr, nullptr, kApiRecordReplyBytes};
    auto reply = run(runtime, api_request(client, request));
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().code, row.code) << row.name;
    // Both kinds of failure may pass by themselves, so both offer a retry; only the code tells
    // them apart.
    EXPECT_TRUE(reply.error().recoverable) << row.name;
  }
}

// A transport failure leaves the error's own line in the log and nothing else: not curl's words,
// and neither the token, the request body nor the bytes of the reply.
TEST(ApiTransport, LogHoldsTheErrorAloneAndNothingSent) {
  Runtime runtime;
  testkit::TempDir data;
  // Must come before the first failing request, since the test reads launcher.log below this
  // directory.
  init_logger(data.path());
  testkit::ClosingListener closing;
  testkit::FakeHttpsServer cut_short;
  cut_short.route("POST", "/api/v1/auth/login", cut_short.truncated(200, R"({"refreshToken":"reply-secret")", 500));
  // The first row fails before any HTTP is exchanged. The second fails after part of a 200 reply
  // has arrived, so the client has held reply-secret by the time it reports the error.
  const struct {
    const char* name;
    std::string origin;
  } cases[] = {
      {"closes before TLS", "https://127.0.0.1:" + std::to_string(closing.port())},
      {"reply cut short", cut_short.origin()},
  };
  const SecretString token(std::string_view("token-secret"));
  const Json body = {{"password", "body-secret"}};
  for (const auto& row : cases) {
    // The log grows from row to row. Its size before the request is the offset from which the text
    // belongs to this row alone.
    const auto logged_before = testkit::read_text_file(data / "logs" / "launcher.log").size();
    ApiClient client = client_for(row.origin);
    const ApiRequest request{"/api/v1/auth/login", HttpMethod::post, &token, &body, kApiRecordReplyBytes};
    auto reply = run(runtime, api_request(client, request));
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().code, "NETWORK_ERROR") << row.name;
    const std::string log = testkit::read_text_file(data / "logs" / "launcher.log").substr(logged_before);
    // "<seconds> ERROR [error] ..." and nothing after it.
    const std::size_t time_end = log.find(' ');
    ASSERT_NE(time_end, std::string::npos) << row.name << ":\n" << log;
    EXPECT_EQ(log.find_first_not_of("0123456789"), time_end) << row.name << ":\n" << log;
    // Whole-text equality up to the newline rules out a second line before or after the error.
    EXPECT_EQ(log.substr(time_end), " ERROR [error] NETWORK_ERROR (retryable): " + reply.error().message + "\n")
        << row.name;
    // Still needed after the equality check: the expected line contains the error's own message,
    // so a secret inside that message would have matched there.
    for (const char* secret : {"token-secret", "body-secret", "reply-secret"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << row.name << ": " << secret << " in\n" << log;
    }
  }
}

TEST_F(ApiSendTest, JsonAndRecordReadersReportUnreadableReplies) {
  api.route("GET", "/api/v1/empty", FakeHttpsServer::respond(200, ""));
  api.route("GET", "/api/v1/doc", FakeHttpsServer::respond(200, R"({"b":1,"a":[{"d":2,"c":3}]})"));
  // Two documents in one body: each is valid alone, but a reply must be a single JSON value.
  api.route("GET", "/api/v1/twice", FakeHttpsServer::respond(200, R"({"a":1} {"a":2})"));

  auto empty = run(runtime, api_request_json(client, "/api/v1/empty", HttpMethod::get, nullptr, nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "INVALID_RESPONSE");
  auto twice = run(runtime, api_request_json(client, "/api/v1/twice", HttpMethod::get, nullptr, nullptr));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "INVALID_RESPONSE");
  auto doc = run(runtime, api_request_json(client, "/api/v1/doc", HttpMethod::get, nullptr, nullptr));
  ASSERT_TRUE(doc) << doc.error();
  // The keys come out sorted inside the array's object too, not just at the top level.
  EXPECT_EQ(write_json(*doc), R"({"a":[{"c":3,"d":2}],"b":1})");
  // Read as any JSON value: of a key given twice, at any depth, the last value counts.
  api.route("GET", "/api/v1/repeats", FakeHttpsServer::respond(200, R"({"b":1,"a":[{"d":2,"d":5}],"b":{"c":3}})"));
  auto repeats = run(runtime, api_request_json(client, "/api/v1/repeats", HttpMethod::get, nullptr, nullptr));
  ASSERT_TRUE(repeats) << repeats.error();
  EXPECT_EQ(write_json(*repeats), R"({"a":[{"d":5}],"b":{"c":3}})");

  // Stands in for a record parser: it receives the reply text and returns either a value or a
  // reason as a string.
  const auto length_reader = [](std::string_view text) -> std::expected<std::size_t, std::string> {
    if (text.empty()) return std::unexpected(std::string("empty"));
    return text.size();
  };
  auto record = run(runtime, api_request_auth(client, "/api/v1/doc", HttpMethod::get, nullptr, nullptr, length_reader));
  ASSERT_TRUE(record) << record.error();
  // The /doc body is 27 bytes long, the object inside its array taking 13 of them.
  EXPECT_EQ(*record, 27u);
  auto refused = run(runtime, api_request_auth(client, "/api/v1/empty", HttpMethod::get, nullptr, nullptr, length_reader));
  ASSERT_FALSE(refused);
  // The reader's own word "empty" does not become the code; the caller sees the same
  // INVALID_RESPONSE as for bad JSON.
  EXPECT_EQ(refused.error().code, "INVALID_RESPONSE");
}

// Relayed replies are rebuilt with every object's keys in ascending byte order; the shapes a
// reply may take all come out as they went in, only reordered.
TEST(RelayedReplies, EveryObjectIsRebuiltInKeyOrder) {
  // An object of 40 members "k00".."k39" in the order given, each with the value `sign` * its
  // number: more members than a short scan or an insertion sort covers.
  const auto wide = [](bool descending, int sign, bool open_end = false) {
    std::string text = "{";
    for (int n = 0; n < 40; ++n) {
      const int i = descending ? 39 - n : n;
      // The leading zero makes byte order agree with numeric order: "k09" sorts before "k10",
      // whereas an unpadded "k9" would sort after it.
      text += std::string(n == 0 ? "" : ",") + "\"k" + (i < 10 ? "0" : "") + std::to_string(i) +
              "\":" + std::to_string(sign * i);
    }
    // An open end lacks the closing brace, so that more members can be appended to the same
    // object.
    return open_end ? text : text + "}";
  };
  const std::string wide_in = wide(true, 1);
  const std::string wide_out = wide(false, 1);
  // Every key of the wide object given again, the later values negative.
  const std::string twice_in = wide(true, 1, true) + "," + wide(false, -1).substr(1);
  // k39 is given first as 39 and later as -39, and -39 must survive; k00 is 0 both times.
  const std::string twice_out = wide(false, -1);

  // The mode says where repeats are settled: refuse admits none, keep leaves them in the tree for
  // sorted_json to settle, and keep_last settles them while parsing. Both ways the later value
  // stands. In the byte order row the empty key comes first, then B (0x42), a (0x61), aa, and last
  // the accented letter, whose UTF-8 form starts with 0xC3.
  const struct {
    const char* name;
    std::string text;
    DuplicateKeys duplicates;
    std::string relayed;
  } cases[] = {
      {"scalar", "1.5", DuplicateKeys::refuse, "1.5"},
      {"text", R"("b")", DuplicateKeys::refuse, R"("b")"},
      {"empty object and array", R"({"b":{},"a":[]})", DuplicateKeys::refuse, R"({"a":[],"b":{}})"},
      {"nested in objects and arrays", R"([{"b":{"z":1,"y":[{"d":1,"c":[{"f":0,"e":null}]}]},"a":true},3])",
       DuplicateKeys::refuse, R"([{"a":true,"b":{"y":[{"c":[{"e":null,"f":0}],"d":1}],"z":1}},3])"},
      {"byte order, not letter order", R"({"\u00e1":1,"aa":2,"a":3,"B":4,"":5})", DuplicateKeys::refuse,
       R"({"":5,"B":4,"a":3,"aa":2,"\u00e1":1})"},
      {"many members", wide_in, DuplicateKeys::refuse, wide_out},
      {"a repeat, kept in the tree: the later stands", R"({"b":1,"a":2,"b":{"c":3}})", DuplicateKeys::keep,
       R"({"a":2,"b":{"c":3}})"},
      {"many repeats, kept in the tree", twice_in, DuplicateKeys::keep, twice_out},
      {"repeats read as the relay reads them", R"({"b":1,"a":[{"d":2,"d":5}],"b":{"c":3}})",
       DuplicateKeys::keep_last, R"({"a":[{"d":5}],"b":{"c":3}})"},
  };
  for (const auto& row : cases) {
    JsonReadOptions options;
    options.duplicates = row.duplicates;
    auto parsed = parse_json_strict(row.text, options);
    // Each text must parse under its own mode first, so a failure here concerns the reader and not
    // the sorting.
    ASSERT_TRUE(parsed) << row.name;
    // The expected text is read the same way so that escapes compare as the bytes they stand for.
    EXPECT_EQ(write_json(sorted_json(*parsed)), write_json(*parse_json_strict(row.relayed))) << row.name;
  }
}

}  // namespace
}  // namespace varn
