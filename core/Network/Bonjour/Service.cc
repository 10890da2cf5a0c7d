/*
 * Resolves one service instance through the current DNS-SD backend. ResolveWithTimeout starts a
 * Resolver whose replies, and any connection failure, reach HandleResolveReply on the handler
 * thread through ReportToOwner. HandleResolveReply stores the reply in `result` under resultMutex
 * and then tells the delegate. Stop detaches the Resolver so that later replies are dropped, then
 * lets go of this Service's reference; the Resolver itself is deleted once its last reference
 * goes.
 */
#include "Network/Bonjour/Service.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

namespace Bonjour {

// Every callback of this shared delegate does nothing, so `delegate` is called without a null
// check.
Service::Delegate Service::Delegate::Null;

//==============================================================================
// The running (or finished) resolve of one service.
class Service::Resolver : public OwnedHandler<Service> {
public:
  using OwnedHandler::OwnedHandler;

  // When Resolve returns null, Activate finds no socket and prints its message, so Start returns
  // false.
  bool Start(const std::string& name, const std::string& type, const std::string& domain) {
    std::int32_t error = 0;
    serviceRef = DnsSdBackend::Current().Resolve(
        name, type, domain,
        [this](const ResolveReply& reply) {
          // HandleResolveReply copies the host and TXT bytes out of the reply, so nothing borrowed
          // from it is kept after the call.
          ReportToOwner(reply.errorCode, false, [&](Service* owner) { owner->HandleResolveReply(reply); });
        },
        &error);
    return Activate();
  }

private:
  void ConnectionFailed(std::int32_t errorCode) override {
    ReportToOwner(errorCode, true, [&](Service* owner) {
      // A failed connection arrives as an error reply; HandleResolveReply returns at its error
      // check before it reads the empty strings or the null TXT pointer.
      owner->HandleResolveReply({0, 0, errorCode, "", "", 0, 0, nullptr});
    });
  }
};

//==============================================================================
Service::Service(const std::string& domain, const std::string& type, const std::string& name)
    : domain(domain), name(name), type(type) {}

// NetServiceDidStop still reaches the delegate while the Service is being destroyed.
Service::~Service() { Stop(); }

void Service::SetDelegate(Delegate* newDelegate) {
  delegate = newDelegate != nullptr ? newDelegate : &Delegate::Null;
}

void Service::ResolveWithTimeout(int /*timeoutMs*/) {
  if (resolver) return;
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    // Only the flag is cleared: host, port and TXT record of an earlier resolve stay readable
    // until the first new reply.
    result.resolved = false;
  }
  // When Start fails, `started` drops the only reference on return, and the Resolver is deleted.
  boost::intrusive_ptr<Resolver> started(new Resolver(this));
  if (!started->Start(name, type, domain)) {
    delegate->NetServiceDidNotResolve(this);
    return;
  }
  resolver = started;
}

void Service::Stop() {
  if (!resolver) return;
  // Detach comes first because it waits on ownerMutex for a report in flight; after it, no reply
  // can reach this Service.
  resolver->Detach();
  resolver.reset();
  delegate->NetServiceDidStop(this);
}

void Service::HandleResolveReply(const ResolveReply& reply) {
  if (reply.errorCode != 0) {
    delegate->NetServiceDidNotResolve(this);
    std::printf("DNSServiceResolve Error #%d\n", static_cast<int>(reply.errorCode));
    std::fflush(stdout);
    return;
  }
  // Made outside the lock, then swapped in: a reader sees one reply or the other.
  Resolution replied;
  replied.host = reply.hostTarget != nullptr ? reply.hostTarget : "";
  // Converted from network byte order; for example, the bytes 0x1F 0x90 give port 8080.
  replied.port = ntohs(reply.portNetworkOrder);
  if (reply.txtRecord != nullptr)
    replied.txtRecord.assign(reply.txtRecord, reply.txtRecord + reply.txtLength);
  replied.resolved = true;
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    // The old resolution ends up in `replied` and is freed after the lock is released.
    std::swap(result, replied);
  }
  // Called after the store, so the delegate's getters already see this reply.
  delegate->NetServiceDidResolveAddress(this);
}

Service::Resolution Service::GetResolution() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return result;
}

std::string Service::GetHost() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return result.host;
}

std::uint16_t Service::GetPort() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return result.port;
}

std::vector<std::uint8_t> Service::GetTxtRecord() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return result.txtRecord;
}

bool Service::IsResolved() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return result.resolved;
}

}  // namespace Bonjour
