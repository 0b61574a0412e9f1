/*
 * Runs a real TLS server on a free loopback port in its own thread and answers from a table of
 * handlers keyed by method and path. Each request is copied into a plain record, added to the
 * journal and then given to its handler, whose reply is copied back into the HTTP response. One
 * mutex guards the table and the journal, so tests can add routes or read the journal while the
 * server runs.
 */
#pragma once
// Test-only: an in-process HTTPS server on 127.0.0.1 with a certificate of the test CA, per-test
// route handlers and a journal of every request. Include only from *_test.cpp files.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "auth/testing/httplib_quiet.hpp"
#include "base/http.hpp"
#include "testkit/test_ca.hpp"

namespace varn::auth_testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased

  // Pass the name in lower case, as in "authorization". A missing header and an empty one both
  // give an empty string; header_count() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::size_t header_count(const std::string& name) const { return headers.count(name); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
};

inline Reply json_reply(int status, std::string body) { return Reply{status, std::move(body), "application/json", {}}; }

using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackHttps {
 public:
  LoopbackHttps() {
    const auto& certs = testkit::test_certificates();
    X509* cert = read_pem<X509>(certs.cert_pem, [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); });
    EVP_PKEY* key =
        read_pem<EVP_PKEY>(certs.key_pem, [](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr); });
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references to the certificate and key, so the ones
    // made here are released.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server_->is_valid()) throw std::runtime_error("test TLS server not valid");
    auto handle = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    // Every path goes to serve(), which does the routing itself; that lets routes be added after
    // the server has started. A method not registered here, such as PATCH, does not reach serve()
    // or the journal.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    // Binding happens before the thread starts, so port_ is final by the time base() can be
    // called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test TLS server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a server dropped at once would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttps() {
    // stop() makes listen_after_bind() return. The join must follow before members are destroyed,
    // because the thread uses server_ and the handlers use the table and journal.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Replaces the handler of "METHOD /path". Unrouted requests get 404 with an empty body.
  void route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = std::move(handler);
  }

  std::vector<RecordedRequest> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  // Filters a copy of the journal, so the result keeps the recorded order and later requests do
  // not change it.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : journal()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  void clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
  }

 private:
  template <class T, class Read>
  static T* read_pem(const std::string& pem, Read read) {
    // The BIO reads the string's memory in place, so `pem` must outlive it; it is freed before the
    // function returns. The caller owns the returned object.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    T* value = read(bio);
    BIO_free(bio);
    if (value == nullptr) throw std::runtime_error("bad test PEM");
    return value;
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{request.method, request.path, request.body, {}};
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers.emplace(lower, value);
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup and the reply, so unrouted requests appear too, and a client
      // that has its answer can count on the entry being there.
      journal_.push_back(recorded);
      auto it = routes_.find(request.method + " " + request.path);
      // The handler is copied out and run after the lock is released, so it may call route() or
      // journal() itself. Handlers can therefore run at the same time and must guard their own
      // state.
      if (it != routes_.end()) handler = it->second;
    }
    Reply reply = handler ? handler(recorded) : Reply{404, "", "text/plain", {}};
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.content_type);
  }

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<RecordedRequest> journal_;
};

// A client that trusts only the test CA, with short time-outs.
inline HttpClientOptions test_http_options() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(5000);
  // A single stuck request gives up after 20 seconds, well within the 60 seconds run_on() waits
  // before it aborts the test program.
  options.request_timeout = std::chrono::milliseconds(20000);
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  return options;
}

}  // namespace varn::auth_testing
