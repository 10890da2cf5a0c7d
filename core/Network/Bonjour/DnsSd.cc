/*
 * Provides the default DNS-SD backend on the system's dns_sd.h API, plus a switch to use another
 * backend. Browse and Resolve each create an operation that owns a DNSServiceRef and the reply
 * function. The operation's address is passed as the request context, and the C callbacks cast it
 * back to call that function with the reply's fields. The caller waits on SocketFd and calls
 * ProcessResult to drive replies. Destroying the operation deallocates its reference, which ends
 * the request. Current gives the backend set through Use, or the system one when none is set.
 */
#include "Network/Bonjour/DnsSd.h"

#include <dns_sd.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace Bonjour {
namespace {

// A dns_sd.h service reference with the reply function it calls back.
template <typename Function>
class SystemOperation : public DnsSdOperation {
public:
  explicit SystemOperation(Function function) : onReply(std::move(function)) {}
  ~SystemOperation() override {
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
  }
  int SocketFd() const override { return ref == nullptr ? -1 : DNSServiceRefSockFD(ref); }
  // Started hands out only operations whose ref is non-null, so this call always has a reference.
  std::int32_t ProcessResult() override { return DNSServiceProcessResult(ref); }

  DNSServiceRef ref = nullptr;
  Function onReply;
};

using BrowseOperation = SystemOperation<DnsSdBackend::BrowseFunction>;
using ResolveOperation = SystemOperation<DnsSdBackend::ResolveFunction>;

void DNSSD_API BrowseCallback(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                              DNSServiceErrorType errorCode, const char* serviceName, const char* regType,
                              const char* replyDomain, void* context) {
  // The context is the operation that started the request. Its destructor deallocates the
  // reference first, so no callback arrives after the operation is gone.
  static_cast<BrowseOperation*>(context)->onReply(
      {flags, interfaceIndex, errorCode, serviceName, regType, replyDomain});
}

void DNSSD_API ResolveCallback(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                               DNSServiceErrorType errorCode, const char* fullName, const char* hostTarget,
                               uint16_t port, uint16_t txtLength, const unsigned char* txtRecord,
                               void* context) {
  static_cast<ResolveOperation*>(context)->onReply(
      {flags, interfaceIndex, errorCode, fullName, hostTarget, port, txtLength, txtRecord});
}

// avahi's dns_sd.h library tells standard error, at its first call, that the
// program uses its compatibility layer: our deliberate choice, and nothing a
// user can act on. A value the user set stays.
void QuietCompatibilityWarning() {
  static std::once_flag once;
  // call_once sets the variable once, before the first Browse or Resolve, whichever thread gets
  // there first.
  std::call_once(once, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 0); });
}

class SystemBackend : public DnsSdBackend {
public:
  std::unique_ptr<DnsSdOperation> Browse(const std::string& type, const std::string& domain,
                                         BrowseFunction onReply, std::int32_t* error) override {
    QuietCompatibilityWarning();
    // The operation is created before the request, so its address can serve as the callback
    // context and ref is written directly into it.
    auto operation = std::make_unique<BrowseOperation>(std::move(onReply));
    *error = DNSServiceBrowse(&operation->ref, 0, 0, type.c_str(), domain.c_str(), BrowseCallback,
                              operation.get());
    return Started(std::move(operation), error);
  }

  std::unique_ptr<DnsSdOperation> Resolve(const std::string& name, const std::string& type,
                                          const std::string& domain, ResolveFunction onReply,
                                          std::int32_t* error) override {
    QuietCompatibilityWarning();
    auto operation = std::make_unique<ResolveOperation>(std::move(onReply));
    *error = DNSServiceResolve(&operation->ref, 0, 0, name.c_str(), type.c_str(), domain.c_str(),
                               ResolveCallback, operation.get());
    return Started(std::move(operation), error);
  }

private:
  template <typename Operation>
  static std::unique_ptr<DnsSdOperation> Started(std::unique_ptr<Operation> operation, std::int32_t* error) {
    // A request counts as started only with no error and a reference. NoError with a null ref is
    // turned into kDNSServiceErr_Unknown, so a null result always comes with an error code.
    if (*error == kDNSServiceErr_NoError && operation->ref != nullptr) return operation;
    if (*error == kDNSServiceErr_NoError) *error = kDNSServiceErr_Unknown;
    return nullptr;
  }
};

SystemBackend sSystemBackend;
// Null means the system backend is in use.
std::atomic<DnsSdBackend*> sBackend{nullptr};

}  // namespace

DnsSdBackend& DnsSdBackend::Current() {
  DnsSdBackend* backend = sBackend.load();
  return backend != nullptr ? *backend : sSystemBackend;
}

// The previous backend is returned so it can be restored, and Use(nullptr) returns to the system
// backend.
DnsSdBackend* DnsSdBackend::Use(DnsSdBackend* backend) { return sBackend.exchange(backend); }

}  // namespace Bonjour
