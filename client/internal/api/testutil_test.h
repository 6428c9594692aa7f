// Helpers shared by the client's tests: clients pointed at the fake service, and a transport
// that records every URL it is asked to carry.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/internal/api/api.h"
#include "tests/fakes/service.h"

namespace api {

// Wraps a transport and remembers every URL handed to it, before anything is sent.
class recordingTransport : public Transport {
 public:
  explicit recordingTransport(std::shared_ptr<Transport> next) : next_(std::move(next)) {}
  base::Result<Response> RoundTrip(const Request& req) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      urls_.push_back(req.url.String());
    }
    return next_->RoundTrip(req);
  }
  std::vector<std::string> urls() const {
    std::lock_guard<std::mutex> l(mu_);
    return urls_;
  }

 private:
  std::shared_ptr<Transport> next_;
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// The transport that trusts the test authority.
inline std::shared_ptr<Transport> testTransport() {
  static std::shared_ptr<Transport> t = NewCurlTransport({.ca_pem = fakes::FakeService::CAPem()});
  return t;
}

// A client of the fake with the production settings, a short time-out and the test authority.
inline Client clientFor(const std::string& base, base::Duration timeout = std::chrono::seconds(5)) {
  Client c = New(base);
  c.HTTP.transport = testTransport();
  c.HTTP.timeout = timeout;
  return c;
}

inline Client clientFor(const fakes::FakeService& f,
                        base::Duration timeout = std::chrono::seconds(5)) {
  return clientFor(f.BaseURL(), timeout);
}

// A time-out that a delayed fake answer always outlasts.
inline constexpr auto kShortTimeout = std::chrono::milliseconds(300);
inline constexpr auto kLongDelay = std::chrono::milliseconds(10000);

// The client time-out for a table row: short only where the fake holds its answer, so that
// large answers never race the time-out on a loaded machine.
inline base::Duration timeoutFor(const fakes::Behaviour& b) {
  return b.delay.count() > 0 ? base::Duration(kShortTimeout)
                             : base::Duration(std::chrono::seconds(20));
}

// A base URL on this machine where nothing listens.
inline std::string closedPortURL() { return "http://127.0.0.1:1/api"; }

}  // namespace api
