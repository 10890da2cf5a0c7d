/*
 * Runs one DNS-SD browse and keeps the Service objects it announces. SearchForServicesOfType
 * creates a ServiceEnumerator, whose replies and any connection failure reach HandleBrowseReply on
 * the handler thread through ReportToOwner. HandleBrowseReply creates, counts and deletes Services
 * and tells the delegate. The browser owns every pointer in `services`, and DeleteServices frees
 * them. Stop and a new search detach the running enumerator first, so no reply of an old browse
 * reaches the browser afterwards.
 */
#include "Network/Bonjour/ServiceBrowser.h"

#include <algorithm>
#include <cstring>

namespace Bonjour {

ServiceBrowser::Delegate ServiceBrowser::Delegate::Null;

//==============================================================================
// The running browse.
class ServiceBrowser::ServiceEnumerator : public OwnedHandler<ServiceBrowser> {
public:
  using OwnedHandler::OwnedHandler;

  // As with Service::Resolver, a null operation from Browse makes Activate fail, so Start returns
  // false.
  bool Start(const std::string& type, const std::string& domain) {
    std::int32_t error = 0;
    serviceRef = DnsSdBackend::Current().Browse(
        type, domain,
        [this](const BrowseReply& reply) {
          // The names are passed on raw; a new Service copies them into its own strings.
          ReportToOwner(reply.errorCode, false, [&](ServiceBrowser* owner) {
            owner->HandleBrowseReply(reply.flags, reply.interfaceIndex, reply.errorCode, reply.serviceName,
                                     reply.regType, reply.replyDomain);
          });
        },
        &error);
    return Activate();
  }

private:
  void ConnectionFailed(std::int32_t errorCode) override {
    // HandleBrowseReply returns at its error check, so the empty names are never looked up.
    ReportToOwner(errorCode, true,
                  [&](ServiceBrowser* owner) { owner->HandleBrowseReply(0, 0, errorCode, "", "", ""); });
  }
};

//==============================================================================
ServiceBrowser::ServiceBrowser() = default;

ServiceBrowser::~ServiceBrowser() {
  // Stopping first keeps any reply from reaching services while they are being deleted.
  Stop();
  DeleteServices();
}

void ServiceBrowser::SetDelegate(Delegate* newDelegate) {
  delegate = newDelegate != nullptr ? newDelegate : &Delegate::Null;
}

void ServiceBrowser::SearchForServicesOfType(const std::string& type, const std::string& domain) {
  // The earlier browse goes first, so that none of its replies lands among
  // the new search's services or touches the ones deleted here.
  DetachEnumerator();
  DeleteServices();
  // If Start fails, `started` drops the only reference on return, and the enumerator is deleted.
  boost::intrusive_ptr<ServiceEnumerator> started(new ServiceEnumerator(this));
  // Called before Start, so the delegate hears it even when the browse is then refused.
  delegate->NetServiceBrowserWillSearch(this);
  if (!started->Start(type, domain)) {
    delegate->NetServiceBrowserDidNotSearch(this);
    return;
  }
  enumerator = started;
}

void ServiceBrowser::Stop() {
  // A refused start leaves no enumerator, so a following Stop reports nothing.
  if (DetachEnumerator()) delegate->NetServiceBrowserDidStopSearch(this);
}

bool ServiceBrowser::DetachEnumerator() {
  if (!enumerator) return false;
  enumerator->Detach();
  enumerator.reset();
  return true;
}

void ServiceBrowser::DeleteServices() {
  // Deleting a Service runs its Stop, so a service that is still resolving tells its own delegate
  // NetServiceDidStop.
  for (Service* service : services) delete service;
  services.clear();
}

std::vector<Service*>::iterator ServiceBrowser::FindService(const char* name, const char* type,
                                                            const char* domain) {
  return std::find_if(services.begin(), services.end(), [&](const Service* service) {
    // Comparing a std::string with a const char* compares the characters, so only the exact same
    // name, type and domain match.
    return service->name == name && service->type == type && service->domain == domain;
  });
}

void ServiceBrowser::HandleBrowseReply(std::uint32_t flags, std::uint32_t /*interfaceIndex*/,
                                       std::int32_t errorCode, const char* serviceName, const char* regType,
                                       const char* replyDomain) {
  if (errorCode != 0) {
    delegate->NetServiceBrowserDidNotSearch(this);
    return;
  }
  // A reply that lacks any one of the three names is dropped without a report.
  if (serviceName == nullptr || regType == nullptr || replyDomain == nullptr) return;
  Service* service = nullptr;
  bool created = false;
  const auto found = FindService(serviceName, regType, replyDomain);
  if (found != services.end()) {
    service = *found;
  } else {
    // The Service constructor takes domain, type and name, in the reverse of FindService's order.
    service = new Service(replyDomain, regType, serviceName);
    services.push_back(service);
    created = true;
  }
  const bool moreComing = (flags & kDnsSdFlagsMoreComing) != 0;
  // Each announcement adds one; for example, one service announced on two interfaces counts 2 but
  // is reported found only once.
  if ((flags & kDnsSdFlagsAdd) != 0) {
    ++service->browseCount;
    if (created) delegate->NetServiceBrowserDidFindService(this, service, moreComing);
    return;
  }
  // Post-decrement: at count 2 the test 2 > 1 holds and leaves 1; the next withdrawal tests 1 > 1,
  // leaves 0 and falls through to the report. A withdrawal of a service not yet known creates it
  // at count 0 and removes it at once.
  if (service->browseCount-- > 1) return;
  // The report comes before the deletion, so the delegate may still read the Service during the
  // call.
  delegate->NetServiceBrowserDidRemoveService(this, service, moreComing);
  services.erase(std::remove(services.begin(), services.end(), service), services.end());
  delete service;
}

}  // namespace Bonjour
